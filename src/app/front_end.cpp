// The command-line front end: the banner, the usage and help, the options, and the run of the
// mode they choose.
#include "app/front_end.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/run_modes.h"
#include "app/run_options.h"
#include "core/checked_io.h"
#include "platform/platform.h"

static const char kBanner[] =
    "\n"
    "Korvanta ZPK/ZDX/DAT files extractor/rebuilder 0.4.1a\n"
    "by the vorlix developers\n"
    "lists, extracts and rebuilds the archives of Korvanta, byte for byte\n"
    "free to use and to share, at your own risk\n"
    "\n";

static const char kUsage[] =
    "\n"
    "Usage: %s [options] <file.ZPK/ZDX/DAT> <folder>\n"
    "\n"
    "Options\n"
    "-l     list the files in the archive without extracting them\n"
    "-f W   filter the files to extract using the W wildcard, example -f \"*.fx\"\n"
    "-b     rebuild option, instead of extracting it performs the building of the\n"
    "       zpk/zdx/dat files, examples:\n"
    "         vorlix -b c:\\output.zpk c:\\input_folder\n"
    "         vorlix -b c:\\output.dat c:\\unpacked.dat\n"
    "       note that the rebuilding is needed only in some recent versions of\n"
    "       Korvanta, for the others it's enough to leave the uncompressed files in\n"
    "       the main folder of the game like \"Pelmora\\Korvanta\\anrs\\10359.ani\"\n"
    "\n";

// After the usage text, when the window would close with it (started from Explorer).
static const char kRunFromAPrompt[] =
    "vorlix is run from a command prompt: in Explorer, type cmd in the address bar of the folder\n"
    "that holds vorlix.exe and press Enter, then give the archive and a folder, for example\n"
    "  vorlix.exe -l game.zpk out\n"
    "README.txt tells more. Press Enter to close this window.\n";
// Room for the line that closes that window.
static const int kEnterRoom = 256;

// --help: the usage, then the lines of the options it does not show. --version: the version.
static const char kMoreOptions[] = "More options\n";
static const char kHelpEnd[] = "\n";
static const char kVersionLine[] = "vorlix %s\n";
static const char kHelpWord[] = "--help";
static const char kVersionWord[] = "--version";

static const char kWrongArgument[] = "\nError: wrong argument (%s)\n";
// Prints the help text: the usage, then the lines of the options it does not show.
static void print_help(const char* invocation) {
  printf(kUsage, invocation);
  fputs(kMoreOptions, stdout);
  fputs(options_help().c_str(), stdout);
  fputs(kHelpEnd, stdout);
}

int run_vorlix(int argc, char** argv) {
  // Before any file is opened: a closed standard stream would take the place of the first one.
  guard_standard_streams();
  setbuf(stdout, nullptr);
  prepare_process();
  handle_out_of_memory();
  RunOptions options;
  const char* wrong = nullptr;
  // -p and -j: standard output carries the data alone and every line goes to standard error, the
  // banner first.
  FILE* data_out = nullptr;
  if (argc >= 3) {
    mend_path_argument(argv[argc - 2]);
    mend_path_argument(argv[argc - 1]);
    wrong = read_options(argc, argv, &options);
    if (wrong == nullptr && (options.action == RunAction::print || options.json)) {
      data_out = divert_standard_output();
      if (data_out == nullptr) fatal_system_error();
    }
  }
  fputs(kBanner, stdout);
  if (argc == 2 && (strcmp(argv[1], kHelpWord) == 0 || strcmp(argv[1], kVersionWord) == 0)) {
    errno = 0;
    if (strcmp(argv[1], kHelpWord) == 0)
      print_help(argv[0]);
    else
      printf(kVersionLine, VORLIX_VERSION);
    check_standard_output();
    return 0;
  }
  if (argc < 3) {
    printf(kUsage, argv[0]);
    if (console_closes_at_exit()) {
      char line[kEnterRoom];
      fputs(kRunFromAPrompt, stdout);
      if (fgets(line, sizeof line, stdin) == nullptr) end_run(1);
    }
    end_run(1);
  }
  if (wrong != nullptr) fatal_message(kWrongArgument, wrong);
  // Before any thread starts: interrupts are waited for on a thread of their own from here.
  arm_temporary_cleanup();
  const char* archive = argv[argc - 2];
  const char* folder = argv[argc - 1];

  return run_mode(options, archive, folder, data_out);
}
