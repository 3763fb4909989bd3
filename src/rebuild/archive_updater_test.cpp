// Tests of the update and delete drivers where the end-to-end tables do not reach: how each entry
// is classed against the changes (names that differ in case or separator, empty files, files of the
// entry's size or with its contents as a prefix, a member that cannot be decoded), what the new pair
// holds and keeps, on one worker and many, and deletes that take every entry or none.
#include "rebuild/archive_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/work_pool.h"
#include "format/archive_reader.h"
#include "format/member_store.h"
#include "test_util.h"

namespace {

const uint64_t kOldTime = 1000;
const uint64_t kNewTime = 2000;

// A member of the old pair: its stored bytes as the tool encodes its contents.
PairMember stored_member(const std::string& name, const Bytes& member, uint64_t size) {
  PairMember made;
  made.name = name;
  made.cost = size;
  made.make = [member](int, const ByteSink& sink, uint64_t* member_size) {
    *member_size = member.size();
    return sink(member.data(), member.size()) ? Failure() : failure_of(FailureKind::cancelled);
  };
  return made;
}

FILE* new_file(const std::string& path) { return fopen(path.c_str(), "w+b"); }

// Writes the pair old.zpk / old.zdx of the members, built at kOldTime.
void write_old_pair(const std::vector<PairMember>& members) {
  BuildOptions options;
  options.clock = [] { return kOldTime; };
  FILE* zpk = new_file("old.zpk");
  FILE* zdx = new_file("old.zdx");
  DriverResult written = write_pair(zpk, zdx, members, options);
  ASSERT_FALSE(failed(written)) << result_text(written);
  fclose(zpk);
  fclose(zdx);
}

// One entry of a pair as read back: its name, its contents (or its decoding failed), its first
// time and its stored bytes.
struct ReadEntry {
  std::string name;
  std::string contents;
  bool decoded = false;
  uint64_t time = 0;
  Bytes stored;
};

std::vector<ReadEntry> read_pair(const std::string& base) {
  FILE* zpk = fopen((base + ".zpk").c_str(), "rb");
  FILE* zdx = fopen((base + ".zdx").c_str(), "rb");
  std::vector<ReadEntry> entries;
  ArchiveReader reader;
  EXPECT_FALSE(failed(open_archive(zpk, zdx, true, &reader)));
  std::shared_ptr<StoreAccess> access = make_store_access(zpk, 1);
  EXPECT_TRUE(reader_ready(*access->slots[0]));
  ArchiveEntry entry;
  Failure read;
  while (next_archive_entry(reader, &entry, &read)) {
    ReadEntry got;
    got.name = entry.entry.name;
    got.time = entry.entry.info.time_1;
    ByteSink take = [&got](const uint8_t* bytes, size_t count) {
      got.contents.append(reinterpret_cast<const char*>(bytes), count);
      return true;
    };
    uint64_t produced = 0;
    got.decoded =
        !failed(decode_stored_member(access->store, entry.place, *access->slots[0], take, nullptr, &produced));
    copy_stored_member(*access, 0, entry.place, [&got](const uint8_t* bytes, size_t count) {
      got.stored.insert(got.stored.end(), bytes, bytes + count);
      return true;
    });
    entries.push_back(got);
  }
  EXPECT_FALSE(failed(read));
  fclose(zpk);
  fclose(zdx);
  return entries;
}

std::string stream_text(FILE* stream) {
  fflush(stream);
  rewind(stream);
  std::string text;
  for (int c = fgetc(stream); c != EOF; c = fgetc(stream)) text += static_cast<char>(c);
  return text;
}

// What a run of a driver said and returned.
struct Ran {
  DriverResult result;
  std::string lines;
};

// Updates old.zpk / old.zdx from the folder changes into new.zpk / new.zdx (or, dry, into nothing)
// at kNewTime, on the workers, its lines caught.
Ran update_on(int workers, bool dry) {
  set_worker_count(workers);
  FILE* zpk = fopen("old.zpk", "rb");
  FILE* zdx = fopen("old.zdx", "rb");
  FILE* new_zpk = dry ? nullptr : new_file("new.zpk");
  FILE* new_zdx = dry ? nullptr : new_file("new.zdx");
  FILE* lines = new_file("lines.txt");
  BuildOptions options;
  options.clock = [] { return kNewTime; };
  options.report.out = options.report.errors = lines;
  EXPECT_EQ(chdir("changes"), 0);
  Ran ran;
  ran.result = update_archive(zpk, zdx, new_zpk, new_zdx, options);
  EXPECT_EQ(chdir(".."), 0);
  ran.lines = stream_text(lines);
  for (FILE* f : {zpk, zdx, new_zpk, new_zdx, lines})
    if (f != nullptr) fclose(f);
  set_worker_count(0);
  return ran;
}

// Each entry against its file of the changes: unchanged when the file holds exactly its contents
// (whatever the case of the name and its separators), replaced under the entry's own name when it
// holds anything else or the entry cannot be decoded to be compared, kept without a file.
TEST(UpdateArchiveUnit, ClassesEachEntryAgainstItsFile) {
  struct Entry {
    const char* name;     // stored
    const char* stored;   // contents
    const char* changed;  // the file of the changes under that name, or none
    const char* as;       // the changes' own name of it
    bool unchanged;
  };
  const Entry kEntries[] = {
      {"same.txt", "alpha", "alpha", "same.txt", true},
      {"size.txt", "beta", "BETA", "size.txt", false},              // the entry's size, other bytes
      {"maps\\Case.txt", "delta", "delta", "MAPS/case.TXT", true},  // the name in other case
      {"snd\\a.wav", "echo", "echo!!", "SND/A.WAV", false},         // other case, other contents
      {"empty.txt", "", "", "empty.txt", true},
      {"grown.txt", "gamma", "gamma+", "grown.txt", false},  // the entry's contents and more
      {"bad.txt", "kilo!", "kilo!", "bad.txt", false},       // its member cannot be decoded
      {"kept.txt", "hotel", nullptr, nullptr, false},
  };
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    ScopedTempDir dir;
    std::vector<PairMember> members;
    for (const Entry& e : kEntries) {
      Bytes member = member_bytes(bytes_of(e.stored));
      // Its header says five bytes, its deflate data is none.
      if (std::string(e.name) == "bad.txt")
        for (size_t i = 8; i < member.size(); i++) member[i] = 0xFF;
      members.push_back(stored_member(e.name, member, strlen(e.stored)));
    }
    write_old_pair(members);
    std::vector<ReadEntry> before = read_pair("old");
    make_dirs("changes/MAPS");
    make_dirs("changes/SND");
    for (const Entry& e : kEntries)
      if (e.changed != nullptr) write_file(std::string("changes/") + e.as, e.changed);
    write_file("changes/added.txt", "new");

    std::string replaces, imports;
    for (const Entry& e : kEntries)
      if (e.changed != nullptr && !e.unchanged) {
        replaces += std::string("- replace ") + e.name + "\n";
        imports += std::string("- import ") + e.name + "\n";
      }
    const std::string counts = "- 1 kept, 3 unchanged, 4 replaced, 1 added\n";
    Ran dry = update_on(workers, true);
    EXPECT_FALSE(failed(dry.result)) << result_text(dry.result);
    EXPECT_EQ(dry.result.count, 9);
    EXPECT_EQ(dry.lines, replaces + "- add added.txt\n" + counts);
    EXPECT_FALSE(file_exists("new.zpk"));

    Ran ran = update_on(workers, false);
    EXPECT_FALSE(failed(ran.result)) << result_text(ran.result);
    EXPECT_EQ(ran.result.count, 9);
    EXPECT_EQ(ran.lines, imports + "- import added.txt\n" + counts);
    std::vector<ReadEntry> after = read_pair("new");
    ASSERT_EQ(after.size(), 9u);
    for (size_t i = 0; i < 8; i++) {
      const Entry& e = kEntries[i];
      SCOPED_TRACE(e.name);
      bool stays = e.changed == nullptr || e.unchanged;
      EXPECT_EQ(after[i].name, e.name);
      // What stays keeps its stored bytes and its time; what is replaced is the file's, built now.
      EXPECT_EQ(after[i].stored == before[i].stored, stays);
      EXPECT_EQ(after[i].time, stays ? kOldTime : kNewTime);
      EXPECT_TRUE(after[i].decoded);
      EXPECT_EQ(after[i].contents, e.changed != nullptr ? e.changed : e.stored);
    }
    EXPECT_EQ(after[8].name, "added.txt");
    EXPECT_EQ(after[8].contents, "new");
    EXPECT_EQ(after[8].time, kNewTime);
  }
}

// Deletes from old.zpk / old.zdx into new.zpk / new.zdx what the -i patterns take and the -x
// patterns leave, on the workers.
Ran delete_on(int workers, const std::vector<const char*>& include, const std::vector<const char*>& exclude,
              bool* nothing_deleted) {
  set_worker_count(workers);
  FILE* zpk = fopen("old.zpk", "rb");
  FILE* zdx = fopen("old.zdx", "rb");
  FILE* new_zpk = new_file("new.zpk");
  FILE* new_zdx = new_file("new.zdx");
  FILE* lines = new_file("lines.txt");
  BuildOptions options;
  options.clock = [] { return kNewTime; };
  options.selection.include_patterns = include;
  options.selection.exclude_patterns = exclude;
  options.report.out = options.report.errors = lines;
  Ran ran;
  ran.result = delete_entries(zpk, zdx, new_zpk, new_zdx, options, nothing_deleted);
  ran.lines = stream_text(lines);
  for (FILE* f : {zpk, zdx, new_zpk, new_zdx, lines}) fclose(f);
  set_worker_count(0);
  return ran;
}

// A delete keeps the entries its selection does not take, in their order and with their bytes and
// times: every one, some, or none (then, told so, it writes nothing).
TEST(DeleteEntriesUnit, KeepsWhatTheSelectionLeaves) {
  struct Case {
    std::vector<const char*> include, exclude;
    std::vector<std::string> kept;
    const char* lines;
  };
  const Case kCases[] = {
      {{"*"}, {}, {}, "- delete a.txt\n- delete sub\\B.txt\n- delete c.dat\n- 0 kept, 3 deleted\n"},
      {{"*"}, {"*.DAT"}, {"c.dat"}, "- delete a.txt\n- delete sub\\B.txt\n- 1 kept, 2 deleted\n"},
      {{"SUB/b.TXT"}, {}, {"a.txt", "c.dat"}, "- delete sub\\B.txt\n- 2 kept, 1 deleted\n"},
      {{"none"}, {}, {"a.txt", "sub\\B.txt", "c.dat"}, "- 3 kept, 0 deleted\n"},
  };
  for (int workers : {1, 4})
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::to_string(workers) + " " + c.include[0]);
      ScopedTempDir dir;
      write_old_pair({stored_member("a.txt", member_bytes(bytes_of("a")), 1),
                      stored_member("sub\\B.txt", member_bytes(bytes_of("bb")), 2),
                      stored_member("c.dat", member_bytes(bytes_of("ccc")), 3)});
      std::vector<ReadEntry> before = read_pair("old");
      bool nothing_deleted = false;
      Ran ran = delete_on(workers, c.include, c.exclude, &nothing_deleted);
      EXPECT_FALSE(failed(ran.result)) << result_text(ran.result);
      EXPECT_EQ(ran.result.count, static_cast<int>(c.kept.size()));
      EXPECT_EQ(ran.lines, c.lines);
      EXPECT_EQ(nothing_deleted, c.kept.size() == before.size());
      if (nothing_deleted) {
        EXPECT_TRUE(read_file("new.zpk").empty());
        EXPECT_TRUE(read_file("new.zdx").empty());
        continue;
      }
      std::vector<ReadEntry> after = read_pair("new");
      ASSERT_EQ(after.size(), c.kept.size());
      for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].name, c.kept[i]);
        for (const ReadEntry& old : before)
          if (old.name == after[i].name) {
            EXPECT_EQ(after[i].stored, old.stored);
            EXPECT_EQ(after[i].time, kOldTime);
          }
      }
    }
}

}  // namespace
