// The update driver: a new archive pair made of an existing one and the files of a folder of
// changes, the unchanged members copied as they are stored.
#pragma once

#include <cstdio>

#include "rebuild/archive_builder.h"

// Updates the pair whose data stream (ZPK) and index stream (ZDX) are open at their start from the
// files below the working directory, into the open, empty outputs; returns the number of entries
// of the new pair. With no outputs (null) it lists what would be replaced and added, writing
// nothing. The new pair is written as a build's, with its options. Every failure ends the run,
// before the outputs are complete.
int update_archive(FILE* data, FILE* index, FILE* new_data, FILE* new_index, const BuildOptions& options);
