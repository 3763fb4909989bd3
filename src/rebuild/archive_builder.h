// The rebuild driver: an archive pair from every file below the working directory, or a DAT file
// from one file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/checked_io.h"

// The buffer of rebuilding on this thread: the piece of a source file being read (its packed data
// is in packed_buffer).
extern GrowBuffer source_buffer;

// Where a pair build may keep the members that wait for their turn once the memory set aside for
// them is full: a free name beside the ZPK output, set by the front end before build_archive. The
// file is made only when needed, as a temporary file, and removed before build_archive returns.
extern const char* build_spill_path;

// The clock a build reads its one build time from; a test may fix it.
extern uint64_t (*build_clock)();

// Builds into the open, empty outputs: with a source path, a DAT file holding that one file (index
// unused, result 1); without, a pair of every file below the working directory (result: the number
// of files). Every failure ends the run.
int build_archive(FILE* data, FILE* index, const char* source);

// Prints "- import <shown>", reads the file at path, encodes it and writes the member: in one
// piece when chunk_count is null, else cut into chunks numbered from first_chunk on, with the
// number of chunks written put in *chunk_count. Returns the member size.
uint32_t import_file(FILE* out, const char* path, const char* shown, uint32_t first_chunk,
                     uint32_t* chunk_count);
