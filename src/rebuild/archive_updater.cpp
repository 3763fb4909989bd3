// The update driver. The old index is read whole; every entry whose name matches a file of the
// folder of changes (ASCII letters without regard to case, / like \, as the -f filter compares)
// becomes that file, encoded as a build encodes it, and every other entry keeps its member, copied
// byte for byte from the old store, and its times. The files that match no entry follow, in the
// order a build lists them. The new pair is written by the builder's own writer, so its layout,
// lines and scheduling are a build's, on any number of processors.
#include "rebuild/archive_updater.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "engine/work_pool.h"
#include "format/archive_format.h"
#include "format/archive_reader.h"
#include "format/member_store.h"
#include "format/name_match.h"
#include "rebuild/archive_builder.h"

static const char kReplaceLine[] = "- replace %s\n";
static const char kAddLine[] = "- add %s\n";
static const char kSummaryLine[] = "- %d kept, %d replaced, %d added\n";
static const char kSameName[] = "\nError: the files %s and %s of the changes have the same name in an archive\n";
static const char kNameNotKept[] =
    "\nError: the entry %s has a stored name that is not valid UTF-16 and could not be written back as it is\n";
static const char kTooManyEntries[] = "\nError: the updated archive would hold more entries than it can count\n";

// The most entries a run can count.
static const uint64_t kEntriesMax = 0x7FFFFFFF;

// An entry of the old index.
struct OldEntry {
  std::string name;
  ZdxEntryInfo info;
  int change = -1;  // the file of the changes that replaces it, or none
};

// Reads the old index through the archive reader: the entries, each with its stored name.
static std::vector<OldEntry> read_old_index(ArchiveReader& reader) {
  std::vector<OldEntry> entries;
  ArchiveEntry entry;
  Failure read;
  while (next_archive_entry(reader, &entry, &read)) {
    // Every entry keeps its stored name: one that its UTF-8 form does not give back is refused.
    if (!entry.entry.name_exact) fatal_message(kNameNotKept, entry.entry.name);
    OldEntry old;
    old.name = entry.entry.name;
    old.info = entry.entry.info;
    entries.push_back(std::move(old));
  }
  if (failed(read)) report_failure(read, nullptr);
  return entries;
}

int update_archive(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options) {
  // The members are read where they lie, so the store's first bytes are not asked for.
  ArchiveReader reader;
  Failure opened = open_archive(data, index, false, &reader);
  if (failed(opened)) report_failure(opened, nullptr);
  // The new pair is written as a build writes it, in the version built.
  fputs(archive_version_alert(reader).c_str(), stdout);
  const ZdxHeader& header = reader.header;
  std::vector<OldEntry> entries = read_old_index(reader);
  std::vector<PairMember> files = collect_pair_files(false);

  std::unordered_map<std::string, size_t> by_key;
  for (size_t i = 0; i < files.size(); i++) {
    auto placed = by_key.emplace(name_match_key(files[i].name), i);
    if (!placed.second) fatal_message(kSameName, files[placed.first->second].name.c_str(), files[i].name.c_str());
  }
  std::vector<bool> matched(files.size(), false);
  int replaced = 0;
  for (OldEntry& entry : entries) {
    auto found = by_key.find(name_match_key(entry.name));
    if (found == by_key.end()) continue;
    entry.change = static_cast<int>(found->second);
    matched[found->second] = true;
    replaced++;
  }
  int added = 0;
  for (size_t i = 0; i < files.size(); i++)
    if (!matched[i]) added++;
  if (entries.size() + static_cast<uint64_t>(added) > kEntriesMax) fatal_message(kTooManyEntries);
  int kept = static_cast<int>(entries.size()) - replaced;

  if (new_data == nullptr) {
    // What would change, nothing written.
    for (const OldEntry& entry : entries)
      if (entry.change >= 0) printf(kReplaceLine, entry.name.c_str());
    for (size_t i = 0; i < files.size(); i++)
      if (!matched[i]) printf(kAddLine, files[i].name.c_str());
    printf(kSummaryLine, kept, replaced, added);
    return static_cast<int>(entries.size()) + added;
  }

  int slots = pool_worker_count() + 1;
  std::shared_ptr<StoreAccess> access = make_store_access(data, slots);
  std::vector<PairMember> members;
  members.reserve(entries.size() + static_cast<size_t>(added));
  for (const OldEntry& entry : entries) {
    if (entry.change >= 0) {
      // The file's contents under the entry's own name.
      members.push_back(files[static_cast<size_t>(entry.change)]);
      members.back().name = entry.name;
      continue;
    }
    PairMember member;
    member.name = entry.name;
    member.cost = entry.info.stored_size;
    member.in_turn = true;
    member.own_times = true;
    member.times[0] = entry.info.time_1;
    member.times[1] = entry.info.time_2;
    member.times[2] = entry.info.time_3;
    MemberPlace stored;
    stored.info = entry.info;
    stored.chunk_size = header.chunk_size;
    StoreAccess* store = access.get();
    // Made in its turn, its bytes go straight into the store, chunk by chunk.
    member.make = [store, stored](int worker, const ByteSink& sink, uint64_t* member_size) {
      *member_size = stored.info.stored_size;
      return copy_stored_member(*store, worker, stored, sink);
    };
    members.push_back(std::move(member));
  }
  for (size_t i = 0; i < files.size(); i++)
    if (!matched[i]) members.push_back(files[i]);
  use_large_buffer(new_index);
  int count = write_pair(new_data, new_index, members, options);
  printf(kSummaryLine, kept, replaced, added);
  return count;
}
