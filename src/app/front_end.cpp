// The command-line front end.
#include "app/front_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "core/checked_io.h"
#include "extract/archive_extractor.h"
#include "extract/archive_tester.h"
#include "platform/platform.h"
#include "rebuild/archive_builder.h"
#include "rebuild/archive_updater.h"
#include "rebuild/file_list.h"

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
static const char kStartBuilding[] = "- start building of %s\n";
static const char kOneFileOnly[] = "- one file only (DAT) %s\n";
static const char kSetFolder[] = "- set folder %s\n";
static const char kFilesFound[] = "\n- %d files found\n";
static const char kDatNotUpdatable[] =
    "\nError: a DAT file cannot be updated, only a ZPK/ZDX pair; rebuild it with -b\n";
static const char kDatNotDeletable[] =
    "\nError: nothing can be deleted from a DAT file, which holds one file; only from a ZPK/ZDX pair\n";
static const char kDeleteNeedsSelection[] =
    "\nError: -d deletes the entries that -f or -i select, and neither is given\n";
// A pair build with -l stays in the starting folder.
static const char kFolderNotUsed[] =
    "\nAlert: with -l the files below the starting folder %s are collected, the folder %s is not used\n";

// The two names of a pair reach one file (a link at one name to the other).
static const char kOneFileForBoth[] = "\nError: %s and %s are one file, a pair needs two\n";
// A second build that would write in the same folder waits for the first to end.
static const char kWaitingForBuild[] = "- another build is writing beside %s, waiting for it to end\n";
// The commit could not replace a final name: every old file is back in place.
static const char kCannotReplace[] = "\nError: %s cannot be replaced (%s), the old files are kept\n";
// Temporary names tried before the run gives up with "File exists".
static const int kNameAttempts = 100;
// Room for an output's name made absolute.
static const size_t kOutputNameRoom = 8192;

// Extensions that choose the mode, and the companion extensions written in their place.
static const char kDataExtension[] = "zpk";
static const char kIndexExtension[] = "zdx";
static const char kDatExtension[] = "dat";

// The working name and where its extension starts (after its last '.', which is appended when the
// name has none).
struct WorkingName {
  std::string text;
  size_t extension = 0;
};

static WorkingName make_working_name(const char* archive) {
  WorkingName name;
  name.text = archive;
  size_t dot = name.text.rfind('.');
  if (dot == std::string::npos) {
    name.text += '.';
    dot = name.text.size() - 1;
  }
  name.extension = dot + 1;
  return name;
}

static void set_extension(WorkingName& name, const char* extension) {
  name.text.resize(name.extension);
  name.text += extension;
}

// One output of a build: the file it replaces once complete (the final name, absolute and with
// its links followed) and the temporary file beside it that it is written to until then, both
// absolute, so that they hold after the change of folder.
struct BuildOutput {
  std::string shown;  // the name in the "- start building of" line, kept as the output's own
  std::string final_name;
  std::string temporary;
  bool direct = false;  // a device or FIFO, written as it is: there is no file to keep whole
  FILE* stream = nullptr;
};

// Announces and confirms one build output, creating nothing: a refusal ends the run with nothing
// more, and so does a folder at the final name, with the error of a file that cannot be created,
// and a file that the user may not write, with the error that opening it for writing would give.
static BuildOutput locate_build_output(const char* shown);

static BuildOutput confirm_build_output(OverwritePolicy& overwrite, const char* shown) {
  printf(kStartBuilding, shown);
  if (confirm_overwrite(overwrite, shown) != 0) end_run(1);
  return locate_build_output(shown);
}

// What confirm_build_output does after the question: the output's kind, and the file it replaces
// (absolute, with the links at the name followed), which the user must be allowed to write.
static BuildOutput locate_build_output(const char* shown) {
  BuildOutput output;
  output.shown = shown;
  switch (path_kind(shown)) {
    case PathKind::absent:
    case PathKind::file:
      break;
    case PathKind::folder:
      errno = EISDIR;
      fatal_system_error();
    case PathKind::other:
      output.direct = true;
      break;
    case PathKind::unknown:
      fatal_system_error();
  }
  std::string absolute(kOutputNameRoom, '\0');
  if (absolute_path(shown, &absolute[0], absolute.size()) != 0) fatal_system_error();
  output.final_name = absolute.c_str();
  if (output.direct) return output;
  // A link at the final name keeps pointing where it did: the file it reaches is the one replaced.
  std::string target;
  if (resolve_links(output.final_name.c_str(), &target) != 0) fatal_system_error();
  output.final_name = target;
  if (check_may_write(output.final_name.c_str()) != 0) fatal_system_error();
  // A file that cannot be replaced is said before the build, not after it (and checked again
  // before the renames).
  if (check_replaceable(output.final_name.c_str()) != 0) fatal_message(kCannotReplace, shown, strerror(errno));
  return output;
}

// The folder that holds a final name.
static std::string folder_of(const std::string& path) {
  size_t cut = path.find_last_of(kHostSeparator == '/' ? "/" : "/\\");
  if (cut == std::string::npos) return ".";
  return cut == 0 || path[cut - 1] == ':' ? path.substr(0, cut + 1) : path.substr(0, cut);
}

// Ends the run when both outputs of a pair are one name in one folder, as a link at one name to the
// other makes them: the index would be renamed over the chunk store just put in place. Two hard
// links of one file are two names, each renamed over on its own. Devices and FIFOs may take both.
static void refuse_one_file_for_both(const BuildOutput& data, const BuildOutput& index) {
  if (data.direct || index.direct) return;
  FileIdentity a, b;
  std::string data_folder = folder_of(data.final_name), index_folder = folder_of(index.final_name);
  if (path_identity(data_folder.c_str(), &a) != 0 || path_identity(index_folder.c_str(), &b) != 0 || !same_file(a, b))
    return;
  const char* separators = kHostSeparator == '/' ? "/" : "/\\";
  std::string data_base = data.final_name.substr(data.final_name.find_last_of(separators) + 1);
  std::string index_base = index.final_name.substr(index.final_name.find_last_of(separators) + 1);
  bool same = data_base == index_base;
  // Names that differ in case only are one name where the system ignores case: one file then.
  if (!same && compare_no_case(data_base.c_str(), index_base.c_str()) == 0)
    same = path_identity(data.final_name.c_str(), &a) == 0 && path_identity(index.final_name.c_str(), &b) == 0 &&
           same_file(a, b);
  if (same) fatal_message(kOneFileForBoth, data.shown.c_str(), index.shown.c_str());
}

// Takes the build lock of every folder the outputs are written in, in one order whatever the
// names, so that two builds never wait for each other the wrong way round. A build that has to
// wait says so once; either way, nothing is created before.
static void lock_output_folders(const BuildOutput* outputs, int count) {
  struct Folder {
    std::string path;
    FileIdentity identity;
    const char* shown;
  };
  std::vector<Folder> folders;
  for (int i = 0; i < count; i++) {
    if (outputs[i].direct) continue;
    Folder folder{folder_of(outputs[i].final_name), {}, outputs[i].shown.c_str()};
    if (path_identity(folder.path.c_str(), &folder.identity) != 0) fatal_system_error();
    bool known = false;
    for (const Folder& other : folders) known = known || same_file(other.identity, folder.identity);
    if (!known) folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    return a.identity.device != b.identity.device ? a.identity.device < b.identity.device
                                                  : a.identity.file < b.identity.file;
  });
  for (const Folder& folder : folders) {
    if (lock_folder(folder.path.c_str(), false) == 0) continue;
    if (errno != EWOULDBLOCK) fatal_system_error();
    printf(kWaitingForBuild, folder.shown);
    if (lock_folder(folder.path.c_str(), true) != 0) fatal_system_error();
  }
}

// Creates the output's temporary file exclusively beside the file it replaces (so no file of the
// user's is ever opened) and registers it, so that every failed end and an interrupt remove it; it
// takes the mode, owner and group of the file it replaces where the system lets it (and is used
// all the same where not). A device or FIFO is opened for writing itself.
static void create_output(BuildOutput& output) {
  if (output.direct) {
    output.stream = open_stream(output.final_name.c_str(), "wb");
    if (output.stream == nullptr) fatal_system_error();
    return;
  }
  for (int attempt = 1; attempt <= kNameAttempts; attempt++) {
    output.temporary = temporary_name_beside(output.final_name, "part");
    output.stream = create_temporary_file(output.temporary.c_str(), TemporaryKind::output, output.final_name.c_str());
    if (output.stream != nullptr) break;
    if (errno != EEXIST || attempt == kNameAttempts) fatal_system_error();
  }
  if (path_kind(output.final_name.c_str()) == PathKind::file)
    keep_what_file_was(output.stream, output.final_name.c_str());
}

// The alert of a pair build that does not enter its folder (-l): which folder it collects.
static std::string folder_not_used_alert(const char* folder) {
  std::string start(kOutputNameRoom, '\0');
  if (absolute_path(".", &start[0], start.size()) == 0) {
    start.resize(strlen(start.c_str()));
    // "/home/mods/." names /home/mods; a root keeps its separator.
    size_t length = start.size();
    if (length >= 2 && start[length - 1] == '.' && start[length - 2] == kHostSeparator) start.resize(--length);
    if (length >= 2 && start[length - 1] == kHostSeparator && start[length - 2] != ':') start.resize(--length);
  } else {
    start = ".";
  }
  std::string alert(strlen(kFolderNotUsed) + start.size() + strlen(folder), '\0');
  alert.resize(static_cast<size_t>(snprintf(&alert[0], alert.size(), kFolderNotUsed, start.c_str(), folder)));
  return alert;
}

// The walk of a pair build leaves out the outputs: their temporary files, and the files at their
// final names (which the build replaces).
static void leave_out_outputs(const BuildOutput* outputs, int count) {
  std::vector<FileIdentity> identities;
  for (int i = 0; i < count; i++) {
    FileIdentity identity;
    if (stream_identity(outputs[i].stream, &identity) == 0) identities.push_back(identity);
    if (path_identity(outputs[i].final_name.c_str(), &identity) == 0) identities.push_back(identity);
  }
  set_scan_left_out(identities.data(), static_cast<int>(identities.size()));
}

// Makes the outputs durable and closes them (the last first), prints the count and makes sure
// standard output lost nothing; only then renames each output over its final name, the first
// first, all or none. Any failure before the renames leaves every old file as it was.
static void finish_build(BuildOutput* outputs, int count, int files) {
  for (int i = count - 1; i >= 0; i--) {
    if (!outputs[i].direct) {
      flush_output(outputs[i].stream);
      if (sync_stream(outputs[i].stream) != 0) fatal_system_error();
    }
    close_output(outputs[i].stream);
  }
  errno = 0;
  printf(kFilesFound, files);
  check_standard_output();
  const char* failed_name = nullptr;
  if (commit_outputs(&failed_name) == 0) return;
  if (failed_name == nullptr) fatal_system_error();
  const char* shown = failed_name;
  for (int i = 0; i < count; i++)
    if (outputs[i].final_name == failed_name) shown = outputs[i].shown.c_str();
  fatal_message(kCannotReplace, shown, strerror(errno));
}

// An update or a delete: the new pair's folders locked first, then the old pair opened as for
// extraction, the new one created as a build's outputs under temporary names beside it (no
// question: the user named the pair to change), the folder of changes of an update entered also
// with -l (a delete has none), and the new pair renamed over the old once it is whole and the old
// one is closed. With -l nothing is locked or created.
static int run_update(const RunOptions& options, WorkingName& name, const char* folder) {
  const char* extension = name.text.c_str() + name.extension;
  bool deleting = options.action == RunAction::remove;
  bool named_data = compare_no_case(extension, kDataExtension) == 0;
  if (!named_data && compare_no_case(extension, kIndexExtension) != 0)
    fatal_message(deleting ? kDatNotDeletable : kDatNotUpdatable);
  BuildOutput outputs[2];
  if (!options.list_only) {
    // The files replaced are the two that are read: the named one under its name as given (GAME.ZPK
    // stays GAME.ZPK) and its companion.
    WorkingName data_name = name, index_name = name;
    set_extension(named_data ? index_name : data_name, named_data ? kIndexExtension : kDataExtension);
    outputs[0] = locate_build_output(data_name.text.c_str());
    outputs[1] = locate_build_output(index_name.text.c_str());
    refuse_one_file_for_both(outputs[0], outputs[1]);
    // Before the old pair is opened: an update that waits for another one then reads the pair that
    // one left, and so keeps its changes.
    lock_output_folders(outputs, 2);
  }
  FILE* data = nullptr;
  FILE* index = nullptr;
  if (named_data) {
    data = open_input(name.text.c_str());
    set_extension(name, kIndexExtension);
    index = open_input(name.text.c_str());
  } else {
    index = open_input(name.text.c_str());
    set_extension(name, kDataExtension);
    data = open_input(name.text.c_str());
  }
  if (!options.list_only) {
    create_output(outputs[0]);
    create_output(outputs[1]);
    if (!deleting) leave_out_outputs(outputs, 2);
  } else if (!deleting) {
    // The pair itself is never one of the changes.
    FileIdentity pair[2];
    int known = 0;
    if (stream_identity(data, &pair[known]) == 0) known++;
    if (stream_identity(index, &pair[known]) == 0) known++;
    set_scan_left_out(pair, known);
  }
  BuildOptions build;
  build.selection = options.selection;
  int count = 0;
  if (deleting) {
    count = delete_entries(data, index, outputs[0].stream, outputs[1].stream, build);
  } else {
    printf(kSetFolder, folder);
    if (change_folder(folder) != 0) fatal_system_error();
    count = update_archive(data, index, outputs[0].stream, outputs[1].stream, build);
  }
  fclose(index);
  fclose(data);
  if (options.list_only) {
    errno = 0;
    printf(kFilesFound, count);
    check_standard_output();
    return 0;
  }
  finish_build(outputs, 2, count);
  return 0;
}

// Prints the help text: each example path, written {with/slashes}, in the host's form.
static void print_help(const char* invocation) {
  printf(kUsage, invocation);
  fputs(kMoreOptions, stdout);
  std::string help = options_help(), shown;
  for (size_t at = 0; at < help.size();) {
    size_t open = help.find('{', at), close = open == std::string::npos ? open : help.find('}', open);
    if (close == std::string::npos) {
      shown += help.substr(at);
      break;
    }
    shown += help.substr(at, open - at) + host_example_path(help.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  fputs(shown.c_str(), stdout);
  fputs(kHelpEnd, stdout);
}

int run_vorlix(int argc, char** argv) {
  // Before any file is opened: a closed standard stream would take the place of the first one.
  guard_standard_streams();
  setbuf(stdout, nullptr);
  prepare_process();
  handle_out_of_memory();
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
  mend_path_argument(argv[argc - 2]);
  mend_path_argument(argv[argc - 1]);
  RunOptions options;
  const char* wrong = read_options(argc, argv, &options);
  if (wrong != nullptr) fatal_message(kWrongArgument, wrong);
  const char* archive = argv[argc - 2];
  const char* folder = argv[argc - 1];

  WorkingName name = make_working_name(archive);
  if (options.action == RunAction::remove && !selection_names_entries(options.selection))
    fatal_message(kDeleteNeedsSelection);
  if (options.action == RunAction::update || options.action == RunAction::remove)
    return run_update(options, name, folder);
  const char* extension = name.text.c_str() + name.extension;
  FILE* data = nullptr;
  FILE* index = nullptr;
  const char* source = nullptr;
  bool building = options.action == RunAction::build;
  bool enter_folder = !options.list_only && options.action != RunAction::test;
  OverwritePolicy overwrite;
  overwrite.mode = options.overwrite;
  BuildOptions build;
  // A build's outputs: the data output, then the index output of a pair.
  BuildOutput outputs[2];
  int output_count = 0;

  if (building && compare_no_case(extension, kDatExtension) == 0) {
    outputs[output_count++] = confirm_build_output(overwrite, name.text.c_str());
    lock_output_folders(outputs, output_count);
    create_output(outputs[0]);
    data = outputs[0].stream;
    printf(kOneFileOnly, folder);
    source = folder;
    enter_folder = false;
  } else if (building) {
    // Both questions are answered before anything is created.
    // The shown names stay as they were printed.
    WorkingName data_name = name, index_name = name;
    set_extension(data_name, kDataExtension);
    outputs[output_count++] = confirm_build_output(overwrite, data_name.text.c_str());
    set_extension(index_name, kIndexExtension);
    outputs[output_count++] = confirm_build_output(overwrite, index_name.text.c_str());
    refuse_one_file_for_both(outputs[0], outputs[1]);
    lock_output_folders(outputs, output_count);
    create_output(outputs[0]);
    create_output(outputs[1]);
    data = outputs[0].stream;
    index = outputs[1].stream;
    build.spill_path = temporary_name_beside(outputs[0].final_name, "spill");
    leave_out_outputs(outputs, output_count);
    if (options.list_only) build.scanning_alert = folder_not_used_alert(folder);
  } else if (compare_no_case(extension, kDataExtension) == 0) {
    data = open_input(name.text.c_str());
    set_extension(name, kIndexExtension);
    index = open_input(name.text.c_str());
  } else if (compare_no_case(extension, kIndexExtension) == 0) {
    index = open_input(name.text.c_str());
    set_extension(name, kDataExtension);
    data = open_input(name.text.c_str());
  } else {
    data = open_input(name.text.c_str());
  }

  if (enter_folder) {
    printf(kSetFolder, folder);
    if (change_folder(folder) != 0) fatal_system_error();
  }

  if (building) {
    build.selection = options.selection;  // its -x patterns leave files out
    finish_build(outputs, output_count, build_archive(data, index, source, build));
    return 0;
  }
  if (options.action == RunAction::test) {
    int bad = test_archive(data, index, options.selection);
    if (index != nullptr) fclose(index);
    fclose(data);
    if (bad > 0) end_run(1);
    return 0;
  }
  ExtractOptions extract;
  extract.selection = options.selection;
  extract.list_only = options.list_only;
  extract.overwrite = overwrite;
  int count = extract_archive(data, index, extract);
  if (index != nullptr) fclose(index);
  fclose(data);
  errno = 0;
  printf(kFilesFound, count);
  check_standard_output();
  return 0;
}
