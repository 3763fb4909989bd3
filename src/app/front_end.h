// The command-line front end: banner, usage, options, the choice of mode, opening the archive
// files, the change of folder, dispatch to a driver and the closing count.
#pragma once

// Runs the tool on the argument vector; returns 0 after a complete run (failures end the run with 1).
int run_vorlix(int argc, char** argv);
