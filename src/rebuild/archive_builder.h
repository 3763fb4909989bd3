// The rebuild driver: an archive pair from every file below the working directory, or a DAT file
// from one file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/report_sink.h"
#include "format/member_codec.h"
#include "format/selection.h"
#include "platform/platform.h"

// What a build (and an update, which writes as a build does) takes from the front end.
struct BuildOptions {
  // Where a pair build may keep the members that wait for their turn once the memory set aside
  // for them is full: a free name beside the ZPK output, or empty (they then wait in memory). The
  // file is made only when needed, as a temporary file, and removed before the build returns.
  std::string spill_path;
  // A pair build that stays in the starting folder (-l) collects its files from there, and says
  // so right after its scanning line, naming the folder it does not use; empty otherwise.
  std::string collected_from;
  std::string not_used;
  // Where the build's lines go (and the walk's alerts).
  ReportSink report;
  // The clock the one build time of a pair is read from, once the walk is done.
  std::function<uint64_t()> clock = current_filetime;
  // Names to leave out: a pair build and the scan of an update leave out the files whose stored
  // names match its -x patterns; a delete leaves out the entries it takes.
  Selection selection;
  // The files a walk leaves out whatever name reaches them: the outputs being written and the
  // archive read, so that none becomes a member of itself.
  std::vector<FileIdentity> left_out;
};

// Builds into the open, empty outputs: with a source path, a DAT file holding that one file (index
// unused, result 1); without, a pair of every file below the working directory (result: the number
// of files). A pair build's failure comes in list order, once the workers have stopped.
DriverResult build_archive(FILE* data, FILE* index, const char* source, const BuildOptions& options);

// How one member's bytes are made, on a worker or on the main thread (worker is then the pool's
// worker count): handed to sink in order, the member's header first, with nothing printed;
// member_size receives the member's length. A member whose making runs out of memory on a worker,
// or whose blocks can be kept nowhere, before anything of it reaches the store, is made again from
// its start on the main thread in its turn.
using MemberMaker = std::function<Failure(int worker, const ByteSink& sink, uint64_t* member_size)>;

// One member of a pair to be written.
struct PairMember {
  std::string name;       // the stored name, one that write_zdx_entry accepts
  uint64_t cost = 0;      // what making it holds (its source's size), against the budget
  bool imported = false;  // its import line is reported with its name when its turn comes
  MemberMaker make;
  bool in_turn = false;    // made in its turn by the writing thread, never on a worker
  bool own_times = false;  // its entry's three times are these, not the build time
  uint64_t times[3] = {};
};

// Walks the working directory as a pair build does (reporting its scanning lines, and the options'
// scanning alert after the first, when say_lines), leaving out the options' left_out files, and
// describes a member for every file in list order: its stored name, its size, the import line,
// made by reading and encoding the file, into members. Returns their count, or the refusal of the
// walk or of the first file whose name or size cannot be stored. Files whose stored names match an
// -x pattern of the options' selection are left out before anything else, and are not counted as
// collected.
DriverResult collect_pair_files(bool say_lines, const BuildOptions& options, std::vector<PairMember>* members);

// Writes a pair of these members in their order into the open, empty outputs: the header, each
// member's chunks and entry, the trailer and the header again with the chunk total. Members are
// made on the workers of the ordered pipeline; their lines and failures come in order, and a
// failure stops the writing (nothing more is said). The build time is read from the options' clock
// before the header is written. Returns the number of members, or the failure.
DriverResult write_pair(FILE* data, FILE* index, const std::vector<PairMember>& members, const BuildOptions& options);

// The members of a pair handed out one at a time, for a writer that never holds them all (an
// update reads them from the old index as it goes): member(i) is asked once for each i, in list
// order, except that those named in early may be asked first, so that the large ones among them
// start early.
struct PairSource {
  size_t count = 0;
  std::function<PairMember(size_t i)> member;
  std::vector<size_t> early;  // in list order: members that may be large (not copies)
};

// Writes a pair as write_pair does, of the members the source hands out.
DriverResult write_pair(FILE* data, FILE* index, const PairSource& source, const BuildOptions& options);
