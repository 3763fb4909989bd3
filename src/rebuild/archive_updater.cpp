// The update and delete drivers. The old index is read as a stream, more than once: to check it,
// to match it with the changes (what is kept of it is bounded by the changes) and for the new
// pair's members, as the writer asks for them. An update makes every entry whose
// name matches a file of the folder of changes (ASCII letters without regard to case, / like \, as
// the -f filter compares) that file, encoded as a build encodes it, unless the file holds exactly
// the entry's contents; every other entry keeps its member, copied byte for byte from the old
// store, and its times. The files that match no entry follow, in the order a build lists them. A
// delete leaves out the selected entries and copies the rest so. The new pair is written by the
// builder's own writer, so its layout, lines and scheduling are a build's, on any number of
// processors.
#include "rebuild/archive_updater.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/checked_io.h"
#include "core/failure.h"
#include "core/report_sink.h"
#include "engine/work_pool.h"
#include "format/archive_format.h"
#include "format/archive_reader.h"
#include "format/member_store.h"
#include "format/name_match.h"
#include "platform/platform.h"
#include "rebuild/archive_builder.h"

static const char kSameName[] = "\nError: the files %s and %s of the changes have the same name in an archive\n";
static const char kNameNotKept[] =
    "\nError: the entry %s has a stored name that is not valid UTF-16 and could not be written back as it is\n";
static const char kTooManyEntries[] = "\nError: the updated archive would hold more entries than it can count\n";

// The most entries a run can count.
static const uint64_t kEntriesMax = 0x7FFFFFFF;

// An entry of the old index that a file of the changes matches.
struct MatchedEntry {
  uint32_t at = 0;  // its place in the index
  std::string name;
  ZdxEntryInfo info;
  size_t change = 0;       // the file of the changes that replaces it
  bool unchanged = false;  // that file holds exactly the entry's contents: the entry stays as it is
};

// Files of the changes are compared with their entries in blocks of this size.
static const size_t kCompareBlock = 256u << 10;

// The old pair, open for its entries to be read in order, again and again.
struct OldPair {
  ArchiveReader reader;
  ArchiveEntry entry;  // the last one read
  uint32_t next = 0;   // the place of the next one to be read
};

// Opens the old pair. The members are read where they lie, so the store's first bytes are not asked
// for; the new pair is written as a build writes it, in the version built.
static Failure open_old_pair(OldPair& old, FILE* data, FILE* index, const ReportSink& sink) {
  Failure opened = open_archive(data, index, false, &old.reader);
  if (failed(opened)) return opened;
  report(sink, named_report(ReportLine::alert, archive_version_alert(old.reader).c_str()));
  return Failure();
}

// The next entry of the first walk, or null after the last and on a failure (*failure). Every
// entry keeps its stored name: one that its UTF-8 form does not give back is refused.
static const ArchiveEntry* first_walk_next(OldPair& old, DriverResult* failure) {
  Failure read;
  if (!next_archive_entry(old.reader, &old.entry, &read)) {
    if (failed(read)) *failure = DriverResult(read, nullptr);
    return nullptr;
  }
  if (!old.entry.entry.name_exact) {
    *failure = refusal(kNameNotKept, old.entry.entry.name);
    return nullptr;
  }
  old.next++;
  return &old.entry;
}

// Starts another walk.
static Failure second_walk(OldPair& old) {
  old.next = 0;
  return rewind_archive(old.reader);
}

// Entry at of the second walk (at or after the next one), or the failure that stops it.
static Failure second_walk_at(OldPair& old, uint32_t at) {
  Failure read;
  while (old.next <= at) {
    if (!next_archive_entry(old.reader, &old.entry, &read))
      return failed(read) ? read : failure_of(FailureKind::short_read, 1);
    old.next++;
  }
  return Failure();
}

// A member that ends the new pair with the failure, in its turn (the old index could not be read
// again).
static PairMember failed_member(const Failure& failure) {
  PairMember member;
  member.make = [failure](int, const ByteSink&, uint64_t*) { return failure; };
  return member;
}

// The member that copies the entry's stored bytes and keeps its times.
static PairMember copied_member(const ArchiveEntry& entry, StoreAccess* store) {
  PairMember member;
  member.name = entry.entry.name;
  const ZdxEntryInfo& info = entry.entry.info;
  member.cost = info.stored_size;
  member.own_times = true;
  member.times[0] = info.time_1;
  member.times[1] = info.time_2;
  member.times[2] = info.time_3;
  MemberPlace stored = entry.place;
  // Gathered undecoded from the old store straight into the new one, in its turn on the writing
  // thread: the copy moves only the bytes that the writer moves anyway, and a worker would add a
  // handoff per member (thousands of small ones in an update).
  member.in_turn = true;
  member.make = [store, stored](int worker, const ByteSink& sink, uint64_t* member_size) {
    *member_size = stored.info.stored_size;
    return copy_stored_member(*store, worker, stored, sink);
  };
  return member;
}

// The host path of a file of the changes, from its stored name.
static std::string host_path_of(const std::string& name) {
  std::string path = name;
  for (char& c : path)
    if (is_name_separator(c)) c = kHostSeparator;
  return path;
}

// True when the member's header says its contents are size bytes, or cannot be read cheaply (a
// chunk too small to hold it): only then is the member decoded to be compared.
static bool may_hold_size(const StoreAccess& access, const MemberPlace& place, uint64_t size) {
  if (place.chunk_size < kMemberHeaderSize || place.info.chunk_count == 0) return true;
  uint8_t head[kMemberHeaderSize];
  uint64_t start = uint64_t(place.info.first_chunk) * (uint64_t(place.chunk_size) + kChunkHeaderSize);
  if (read_at(access.store.file, start + kChunkHeaderSize, head, sizeof head) != sizeof head) return true;
  if (memcmp(head, kMemberMagic, kMemberMagicSize) != 0) return true;
  return get_le32(head + kMemberMagicSize) == size;
}

// True when the file at path holds exactly the contents of the member at place: the member is
// decoded on the slot and compared with the file as it is read. Anything that cannot be read or
// decoded counts as a change, so the file is imported as it would have been.
static bool same_contents(StoreAccess& access, int slot, const MemberPlace& place, const std::string& path,
                          uint64_t size) {
  if (!may_hold_size(access, place, size)) return false;
  MemberReader& reader = *access.slots[static_cast<size_t>(slot)];
  if (!reader_ready(reader)) return false;
  std::vector<uint8_t> block(kCompareBlock);
  FILE* file = open_stream(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::atomic<bool> differs{false};
  uint64_t compared = 0;
  ByteSink compare = [&](const uint8_t* bytes, size_t length) {
    while (length > 0 && !differs.load()) {
      size_t piece = std::min(length, block.size());
      if (fread(block.data(), 1, piece, file) != piece || memcmp(block.data(), bytes, piece) != 0) {
        differs.store(true);  // calls the decoding off
        return false;
      }
      compared += piece;
      bytes += piece;
      length -= piece;
    }
    return !differs.load();
  };
  uint64_t produced = 0;
  Failure result = decode_stored_member(access.store, place, reader, compare, &differs, &produced);
  bool same = !failed(result) && !differs.load() && compared == size && produced == size && fgetc(file) == EOF;
  fclose(file);
  return same;
}

// Marks the entries whose file of the changes holds exactly their contents, comparing on every
// worker at once.
static void find_unchanged(std::vector<MatchedEntry>& matched, const std::vector<PairMember>& files,
                           StoreAccess& access, uint32_t chunk_size) {
  std::vector<char> same(matched.size(), 0);
  pool_for_each(matched.size(), [&](size_t i, int worker) {
    const MatchedEntry& entry = matched[i];
    const PairMember& file = files[entry.change];
    MemberPlace place;
    place.info = entry.info;
    place.chunk_size = chunk_size;
    same[i] = same_contents(access, worker, place, host_path_of(file.name), file.cost) ? 1 : 0;
  });
  for (size_t i = 0; i < matched.size(); i++) matched[i].unchanged = same[i] != 0;
}

DriverResult update_archive(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options) {
  OldPair old;
  Failure opened = open_old_pair(old, data, index, options.report);
  if (failed(opened)) return DriverResult(opened, nullptr);
  // What is wrong with the old index is said before what is wrong with the changes: a walk that
  // only reads it comes first.
  DriverResult walked;
  while (first_walk_next(old, &walked) != nullptr) {
  }
  if (failed(walked)) return walked;
  Failure rewound = second_walk(old);
  if (failed(rewound)) return DriverResult(rewound, nullptr);
  std::vector<PairMember> files;
  DriverResult collected = collect_pair_files(false, options, &files);
  if (failed(collected)) return collected;
  std::unordered_map<std::string, size_t> by_key;
  for (size_t i = 0; i < files.size(); i++) {
    auto placed = by_key.emplace(name_match_key(files[i].name), i);
    if (!placed.second) return refusal(kSameName, files[placed.first->second].name.c_str(), files[i].name.c_str());
  }

  // The first walk keeps only the entries that the changes match.
  std::vector<MatchedEntry> matched;
  std::vector<bool> file_matched(files.size(), false);
  uint32_t entries = 0;
  while (const ArchiveEntry* entry = first_walk_next(old, &walked)) {
    entries++;
    if (by_key.empty()) continue;
    auto found = by_key.find(name_match_key(entry->entry.name));
    if (found == by_key.end()) continue;
    MatchedEntry match;
    match.at = entries - 1;
    match.name = entry->entry.name;
    match.info = entry->entry.info;
    match.change = found->second;
    matched.push_back(std::move(match));
    file_matched[found->second] = true;
  }
  if (failed(walked)) return walked;
  std::vector<size_t> added_files;
  for (size_t i = 0; i < files.size(); i++)
    if (!file_matched[i]) added_files.push_back(i);
  int added = static_cast<int>(added_files.size());
  if (entries + static_cast<uint64_t>(added) > kEntriesMax) return refusal(kTooManyEntries);

  // One slot per worker, and one for this thread.
  int slots = pool_worker_count() + 1;
  std::shared_ptr<StoreAccess> access = make_store_access(data, slots);
  uint32_t chunk_size = old.reader.header.chunk_size;
  find_unchanged(matched, files, *access, chunk_size);
  int replaced = 0, unchanged = 0;
  for (const MatchedEntry& entry : matched) (entry.unchanged ? unchanged : replaced)++;
  int kept = static_cast<int>(entries) - replaced - unchanged;
  auto summary = [&] {
    report(options.report, count_report(ReportLine::update_counts, kept, unchanged, replaced, added));
  };

  if (new_data == nullptr) {
    // What would change, nothing written.
    for (const MatchedEntry& entry : matched)
      if (!entry.unchanged) report(options.report, named_report(ReportLine::replace, entry.name.c_str()));
    for (size_t i : added_files) report(options.report, named_report(ReportLine::add, files[i].name.c_str()));
    summary();
    return static_cast<int>(entries) + added;
  }

  // The second walk hands out the members as the writer asks for them: the file's contents under
  // a replaced entry's own name, a copy of every other entry, then the files added.
  rewound = second_walk(old);
  if (failed(rewound)) return DriverResult(rewound, nullptr);
  PairSource source;
  source.count = entries + added_files.size();
  std::unordered_map<uint32_t, const MatchedEntry*> replacing;
  for (const MatchedEntry& entry : matched)
    if (!entry.unchanged) {
      replacing[entry.at] = &entry;
      source.early.push_back(entry.at);
    }
  for (size_t i = 0; i < added_files.size(); i++) source.early.push_back(entries + i);
  StoreAccess* store = access.get();
  source.member = [&](size_t i) {
    if (i >= entries) return files[added_files[i - entries]];
    auto found = replacing.find(static_cast<uint32_t>(i));
    if (found != replacing.end()) {
      PairMember member = files[found->second->change];
      member.name = found->second->name;
      return member;
    }
    Failure read = second_walk_at(old, static_cast<uint32_t>(i));
    if (failed(read)) return failed_member(read);
    return copied_member(old.entry, store);
  };
  use_large_buffer(new_index);
  DriverResult written = write_pair(new_data, new_index, source, options);
  if (failed(written)) return written;
  summary();
  return written;
}

DriverResult delete_entries(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options,
                            bool* nothing_deleted) {
  OldPair old;
  Failure opened = open_old_pair(old, data, index, options.report);
  if (failed(opened)) return DriverResult(opened, nullptr);
  int kept = 0, deleted = 0;
  DriverResult walked;
  while (const ArchiveEntry* entry = first_walk_next(old, &walked)) {
    if (selection_takes(options.selection, entry->entry.name)) {
      report(options.report, named_report(ReportLine::deleted, entry->entry.name));
      deleted++;
    } else {
      kept++;
    }
  }
  if (failed(walked)) return walked;
  if (nothing_deleted != nullptr) *nothing_deleted = deleted == 0;
  // A pattern that selects nothing costs no copy of the pair.
  if (new_data != nullptr && (deleted > 0 || nothing_deleted == nullptr)) {
    // The second walk hands out a copy of each entry kept, passing over those deleted.
    Failure rewound = second_walk(old);
    if (failed(rewound)) return DriverResult(rewound, nullptr);
    std::shared_ptr<StoreAccess> access = make_store_access(data, pool_worker_count() + 1);
    StoreAccess* store = access.get();
    PairSource source;
    source.count = static_cast<size_t>(kept);
    source.member = [&](size_t) {
      for (;;) {
        Failure read = second_walk_at(old, old.next);
        if (failed(read)) return failed_member(read);
        if (!selection_takes(options.selection, old.entry.entry.name)) return copied_member(old.entry, store);
      }
    };
    use_large_buffer(new_index);
    DriverResult written = write_pair(new_data, new_index, source, options);
    if (failed(written)) return written;
  }
  report(options.report, count_report(ReportLine::delete_counts, kept, deleted));
  return kept;
}
