// The print driver (-p): the contents of the selected members written one after another to a
// stream of their own, in index order, with nothing created.
#pragma once

#include <cstdio>

#include "format/selection.h"

// Writes the contents of every member of the archive (data stream, and index stream or null, at
// their start) that the selection takes to out, in index order, printing the archive's head and
// each member's listing line as extraction does; returns the count extraction returns. A member
// that cannot be read or decoded, or a write to out that fails, ends the run.
int print_archive(FILE* data, FILE* index, const Selection& selection, FILE* out);
