// The rebuild driver: an archive pair from every file below the working directory, or a DAT file
// from one file.
#pragma once

#include <cstdint>
#include <cstdio>

// Where a pair build may keep the members that wait for their turn once the memory set aside for
// them is full: a free name beside the ZPK output, set by the front end before build_archive. The
// file is made only when needed, as a temporary file, and removed before build_archive returns.
extern const char* build_spill_path;

// A line the front end has a pair build print right after its scanning line, or none.
extern const char* build_scanning_alert;

// The clock a build reads its one build time from; a test may fix it.
extern uint64_t (*build_clock)();

// Builds into the open, empty outputs: with a source path, a DAT file holding that one file (index
// unused, result 1); without, a pair of every file below the working directory (result: the number
// of files). Every failure ends the run.
int build_archive(FILE* data, FILE* index, const char* source);
