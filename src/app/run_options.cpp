// The reading of the command line's options.
#include "app/run_options.h"

#include <cstring>

const char* read_options(int argc, char** argv, RunOptions* options) {
  if (argc == 3) return nullptr;
  for (int i = 1; i < argc - 2; i++) {
    const char* element = argv[i];
    if ((element[0] != '-' && element[0] != '/') || strlen(element) != 2) return element;
    switch (element[1]) {
      case 'f':
        // The pattern is the next element, whatever it looks like; in element argc-3 that is
        // the archive argument, which then serves as both.
        options->selection.filter_pattern = argv[++i];
        break;
      case 'l':
        options->list_only = true;
        break;
      // The answers to every overwrite question: all, or no. Asking for both is refused.
      case 'y':
        if (options->overwrite == OverwriteMode::none) return element;
        options->overwrite = OverwriteMode::all;
        break;
      case 'n':
        if (options->overwrite == OverwriteMode::all) return element;
        options->overwrite = OverwriteMode::none;
        break;
      // One mode at a time; -b may repeat.
      case 'b':
        if (options->action != RunAction::extract && options->action != RunAction::build) return element;
        options->action = RunAction::build;
        break;
      case 'u':
      case 't':
        if (options->action != RunAction::extract) return element;
        options->action = element[1] == 'u' ? RunAction::update : RunAction::test;
        break;
      default:
        return element;
    }
  }
  return nullptr;
}
