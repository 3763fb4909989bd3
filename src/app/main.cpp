// The entry point of vorlix.
#include "app/front_end.h"
#include "core/checked_io.h"

// A success ends through end_run too, so that an interrupt at its end finds the run held.
int main(int argc, char** argv) { end_run(run_vorlix(argc, argv)); }
