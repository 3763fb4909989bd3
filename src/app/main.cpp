// The entry point of vorlix.
#include "app/front_end.h"

int main(int argc, char** argv) { return run_vorlix(argc, argv); }
