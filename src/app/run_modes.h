// The modes of a run: opening the archive or creating its outputs, the change of folder, the
// driver, and the end of the run.
#pragma once

#include <cstdio>

#include "app/run_options.h"

// Runs the mode that the options and the archive argument's extension choose, on the archive and
// the folder (in a DAT build, the source file) named last. data_out is standard output's own file
// when the data goes there alone (-p, -j), or null. Returns 0 once the run has ended well; every
// failure ends the run.
int run_mode(const RunOptions& options, const char* archive, const char* folder, FILE* data_out);
