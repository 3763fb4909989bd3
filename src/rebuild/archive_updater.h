// The update and delete drivers: a new archive pair made of an existing one and the files of a
// folder of changes, or of an existing one less the selected entries, the members that stay
// copied as they are stored.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "rebuild/archive_builder.h"

// Updates the pair whose data stream (ZPK) and index stream (ZDX) are open at their start from the
// files below the working directory (less those whose stored names the -x patterns of the options'
// selection match), into the open, empty outputs; returns the number of entries of the new pair.
// A file that holds exactly its entry's contents leaves the entry as it is. With no outputs (null)
// it lists what would be replaced and added, writing nothing. The new pair is written as a
// build's, with its options. Returns the first failure (an old pair that cannot be opened or read,
// a refusal of the changes, the writing's failure), nothing more being said or written after it.
DriverResult update_archive(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options);

// Writes the pair less the entries the options' selection takes into the open, empty outputs, as a
// build writes, with a line for each entry left out and one of how many were kept and deleted;
// returns the number of entries of the new pair. With no outputs (null) it prints the same lines
// and writes nothing. Returns the first failure as update_archive does. When the selection takes
// no entry it writes nothing either and sets *nothing_deleted (when given): the caller leaves the
// pair as it is.
DriverResult delete_entries(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options,
                            bool* nothing_deleted = nullptr);
