// The command-line front end: banner, usage, --help and --version, the options, and the run of the
// mode they choose (app/run_modes).
#pragma once

// Runs the tool on the argument vector; returns 0 after a complete run (failures end the run with 1).
int run_vorlix(int argc, char** argv);
