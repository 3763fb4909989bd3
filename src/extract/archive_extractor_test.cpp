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
// another, each member's chain running on.
void write_pair(const std::string& base, const std::vector<std::pair<std::string, Bytes>>& members) {
  Bytes zpk, entries;
  uint32_t next = 0;
  for (const auto& m : members) {
    Bytes member = member_bytes(m.second);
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
// early, made first; one processor makes Dir. On one that keeps case apart both give two folders.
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
  write_pair("a", members);
  std::set<std::string> one = extract_into("one", 1);
  EXPECT_EQ(one.count("Dir"), 1u);
  for (int round = 0; round < 3; round++) {
    std::string folder = "all" + std::to_string(round);
    EXPECT_EQ(extract_into(folder, 8), one) << folder;
  }
}

}  // namespace
