// Tests of the extraction driver in this process: what the file system itself decides (folder names
// on one that ignores case, as Windows and Wine do) must come out as on one processor.
#include "extract/archive_extractor.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/checked_io.h"
#include "engine/work_pool.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

const uint32_t kChunk = 512;

// Writes name.zpk and name.zdx holding the members as the builder lays them out: chunks one after
// another, each member's chain running on. The members named in stored_as_is are stored as given,
// not encoded.
void write_pair(const std::string& base, const std::vector<std::pair<std::string, Bytes>>& members,
                const std::set<std::string>& stored_as_is = {}) {
  Bytes zpk, entries;
  uint32_t next = 0;
  for (const auto& m : members) {
    Bytes member = stored_as_is.count(m.first) != 0 ? m.second : member_bytes(m.second);
    uint32_t chunks = static_cast<uint32_t>((member.size() + kChunk - 1) / kChunk);
    for (uint32_t c = 0; c < chunks; c++) {
      size_t from = c * kChunk;
      Bytes data(member.begin() + static_cast<long>(from),
                 member.begin() + static_cast<long>(std::min(member.size(), from + kChunk)));
      append(zpk, zpk_chunk_bytes(next + c + 1, next + c - 1, data, kChunk));
    }
    std::u16string units(m.first.begin(), m.first.end());
    append(entries, zdx_name_bytes(units));
    append(entries, zdx_info_bytes(static_cast<uint32_t>(member.size()), next, chunks));
    next += chunks;
  }
  Bytes zdx = zdx_header_bytes(1, kChunk, next, static_cast<uint32_t>(members.size()));
  append(zdx, entries);
  write_file(base + ".zpk", zpk);
  write_file(base + ".zdx", zdx);
}

// The names in a folder as the file system keeps them, and those of the folders below, as paths.
void names_below(const std::string& folder, const std::string& prefix, std::set<std::string>& names) {
  FolderEntry entry;
  FolderEnumeration* walk = folder_begin(folder.c_str(), &entry);
  if (walk == nullptr) return;
  std::vector<std::string> folders;
  do {
    std::string name = entry.name;
    if (name == "." || name == "..") continue;
    names.insert(prefix + name);
    if (entry.kind == EntryKind::folder) folders.push_back(name);
  } while (folder_next(walk, &entry));
  folder_end(walk);
  for (const std::string& name : folders) names_below(folder + "/" + name, prefix + name + "/", names);
}

// Extracts the pair a into the folder on the given number of workers; the names it leaves.
std::set<std::string> extract_into(const std::string& folder, int workers) {
  make_dirs(folder);
  FILE* data = open_stream("a.zpk", "rb");
  FILE* index = open_stream("a.zdx", "rb");
  EXPECT_NE(data, nullptr);
  EXPECT_NE(index, nullptr);
  EXPECT_EQ(change_folder(folder.c_str()), 0);
  set_worker_count(workers);
  end_on_failure(extract_archive(data, index, ExtractOptions()));
  set_worker_count(0);
  EXPECT_EQ(change_folder(".."), 0);
  fclose(data);
  fclose(index);
  std::set<std::string> names;
  names_below(folder, "", names);
  return names;
}

// On a file system that ignores case, Dir\a.txt goes into the dir that a later large member, started
// early, made first; one processor makes Dir (and Far, before far\big.bin). On one that keeps
// case apart both give two folders.
TEST(ExtractFolders, CaseVariantsTakeTheNamesOfOneProcessor) {
  ScopedTempDir dir;
  std::vector<std::pair<std::string, Bytes>> members;
  // Enough entries before Dir\a.txt that the large member starts before it.
  for (int i = 0; i < 600; i++) members.push_back({"s\\f" + std::to_string(i), random_bytes(300, i, 7)});
  members.push_back({"Dir\\a.txt", bytes_of("a")});
  members.push_back({"dir\\b.bin", random_bytes(5u << 20, 3)});
  members.push_back({"Deep\\One\\x.txt", bytes_of("x")});
  members.push_back({"deep\\one\\big.bin", random_bytes(5u << 20, 4)});
  members.push_back({"DEEP\\ONE\\y.txt", bytes_of("y")});
  // A large member late in the index, whose folder an entry before it names otherwise: it is found
  // ahead (once the walk has added 2,048 entries) and started before the walk reaches it, once that
  // entry is done.
  for (int i = 0; i < 1800; i++) {
    if (i == 1400) members.push_back({"Far\\a.txt", bytes_of("far")});
    members.push_back({"t\\f" + std::to_string(i), random_bytes(300, i, 8)});
  }
  members.push_back({"far\\big.bin", random_bytes(5u << 20, 5)});
  write_pair("a", members);
  std::set<std::string> one = extract_into("one", 1);
  EXPECT_EQ(one.count("Dir"), 1u);
  EXPECT_EQ(one.count("Far"), 1u);
  for (int round = 0; round < 3; round++) {
    std::string folder = "all" + std::to_string(round);
    EXPECT_EQ(extract_into(folder, 8), one) << folder;
  }
}

// A member that cannot be decoded stops the run in its turn: the driver returns that failure with
// every line before it printed and none after, once the workers have stopped; what they made for
// later entries goes with the run's registrations. The process goes on: the next run extracts.
TEST(ExtractFailure, AMemberThatCannotBeDecodedIsReturnedAndTheNextRunGoesOn) {
  ScopedTempDir dir;
  std::vector<std::pair<std::string, Bytes>> members;
  for (int i = 0; i < 40; i++) members.push_back({"f" + std::to_string(i), random_bytes(2000, i, 7)});
  members.push_back({"bad.bin", bytes_of("ZOAGZIP1 this is no member at all")});
  for (int i = 0; i < 200; i++) members.push_back({"g" + std::to_string(i), random_bytes(2000, i, 9)});
  write_pair("a", members, {"bad.bin"});
  std::string lines[2];
  for (int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    std::string folder = "out" + std::to_string(workers);
    make_dirs(folder);
    FILE* data = open_stream("a.zpk", "rb");
    FILE* index = open_stream("a.zdx", "rb");
    ASSERT_EQ(change_folder(folder.c_str()), 0);
    set_worker_count(workers);
    testing::internal::CaptureStdout();
    DriverResult result = extract_archive(data, index, ExtractOptions());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pool_tasks_in_flight(), 0u);
    discard_run();
    set_worker_count(0);
    ASSERT_EQ(change_folder(".."), 0);
    fclose(data);
    fclose(index);
    ASSERT_TRUE(failed(result));
    EXPECT_EQ(result.name, "bad.bin");
    EXPECT_NE(out.find(" f39\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" bad.bin\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(" g0\n"), std::string::npos) << out;
    lines[workers == 1 ? 0 : 1] = out;
    std::set<std::string> names;
    names_below(folder, "", names);
    EXPECT_EQ(names.size(), 41u);  // f0 to f39, and bad.bin left empty
    EXPECT_EQ(names.count("g0"), 0u);
  }
  EXPECT_EQ(lines[0], lines[1]);
  members.erase(members.begin() + 40);
  write_pair("a", members);
  EXPECT_EQ(extract_into("again", 8).size(), members.size());
}

}  // namespace
