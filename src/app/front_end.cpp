// The command-line front end.
#include "app/front_end.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "rebuild/archive_builder.h"
#include "core/checked_io.h"
#include "core/platform.h"
#include "extract/archive_extractor.h"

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

static const char kWrongArgument[] = "\nError: wrong argument (%s)\n";
static const char kStartBuilding[] = "- start building of %s\n";
static const char kOneFileOnly[] = "- one file only (DAT) %s\n";
static const char kSetFolder[] = "- set folder %s\n";
static const char kFilesFound[] = "\n- %d files found\n";

// Extensions that choose the mode, and the companion extensions written in their place.
static const char kDataExtension[] = "zpk";
static const char kIndexExtension[] = "zdx";
static const char kDatExtension[] = "dat";

// Reads the options in elements 1 to argc-3 into run_options; ends the run on a wrong one.
static void read_options(int argc, char** argv) {
  if (argc == 3) return;
  for (int i = 1; i < argc - 2; i++) {
    const char* element = argv[i];
    if ((element[0] != '-' && element[0] != '/') || strlen(element) != 2)
      fatal_message(kWrongArgument, element);
    switch (element[1]) {
      case 'f':
        // The pattern is the next element, whatever it looks like; in element argc-3 that is
        // the archive argument, which then serves as both.
        run_options.filter_pattern = argv[++i];
        break;
      case 'l':
        run_options.list_only = true;
        break;
      case 'b':
        run_options.build_mode = true;
        break;
      default:
        fatal_message(kWrongArgument, element);
    }
  }
}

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

// Announces, confirms and creates one build output; a refusal ends the run with nothing more.
static FILE* create_build_output(const char* path) {
  printf(kStartBuilding, path);
  if (confirm_overwrite(path) != 0) end_run(1);
  FILE* stream = open_stream(path, "wb");
  if (stream == nullptr) fatal_system_error();
  return stream;
}

int run_vorlix(int argc, char** argv) {
  setbuf(stdout, nullptr);
  prepare_process();
  handle_out_of_memory();
  fputs(kBanner, stdout);
  if (argc < 3) {
    printf(kUsage, argv[0]);
    end_run(1);
  }
  read_options(argc, argv);
  const char* archive = argv[argc - 2];
  const char* folder = argv[argc - 1];

  WorkingName name = make_working_name(archive);
  const char* extension = name.text.c_str() + name.extension;
  FILE* data = nullptr;
  FILE* index = nullptr;
  const char* source = nullptr;
  bool enter_folder = !run_options.list_only;

  if (run_options.build_mode && compare_no_case(extension, kDatExtension) == 0) {
    data = create_build_output(name.text.c_str());
    printf(kOneFileOnly, folder);
    source = folder;
    enter_folder = false;
  } else if (run_options.build_mode) {
    set_extension(name, kDataExtension);
    data = create_build_output(name.text.c_str());
    set_extension(name, kIndexExtension);
    index = create_build_output(name.text.c_str());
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

  int count = run_options.build_mode ? build_archive(data, index, source) : extract_archive(data, index);

  if (run_options.build_mode) {
    if (index != nullptr) close_output(index);
    close_output(data);
  } else {
    if (index != nullptr) fclose(index);
    fclose(data);
  }
  printf(kFilesFound, count);
  return 0;
}
