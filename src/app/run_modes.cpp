// The modes of a run as a table: for each, the option and the archive's shape that choose it, what
// it opens or creates before the change of folder, whether it enters the folder, its driver and how
// the run ends.
#include "app/run_modes.h"

#include <cerrno>
#include <string>

#include "app/archive_outputs.h"
#include "core/checked_io.h"
#include "core/report_sink.h"
#include "extract/archive_extractor.h"
#include "extract/archive_lister.h"
#include "extract/archive_printer.h"
#include "extract/archive_tester.h"
#include "platform/platform.h"
#include "rebuild/archive_builder.h"
#include "rebuild/archive_updater.h"

static const char kDatNotUpdatable[] =
    "\nError: a DAT file cannot be updated, only a ZPK/ZDX pair; rebuild it with -b\n";
static const char kDatNotDeletable[] =
    "\nError: nothing can be deleted from a DAT file, which holds one file; only from a ZPK/ZDX pair\n";
static const char kDeleteNeedsSelection[] =
    "\nError: -d deletes the entries that -f or -i select, and neither is given\n";
static const char kBadSourceDateEpoch[] =
    "\nError: %s is \"%s\", not a whole number of seconds since 1970 that an archive can hold"
    " (-11644473600 to 910692730085)\n";

// Extensions that choose the mode, and the companion extensions written in their place.
static const char kDataExtension[] = "zpk";
static const char kIndexExtension[] = "zdx";
static const char kDatExtension[] = "dat";

// The shape of the archive named: a pair (either of its names), or a DAT file.
enum class Shape { pair, dat };

// What a mode does with the archive files, all before the change of folder.
enum class Opening {
  read,     // opens the archive
  build,    // asks about each output, then creates it
  replace,  // opens the archive and, unless -l, creates its replacement under its own names, unasked
};

// Whether a mode enters the folder named last.
enum class Entering { unless_list, always, never };

// One run of a mode: what the front end opens and hands on.
struct ModeRun {
  const RunOptions* options = nullptr;
  std::string named;        // the archive argument, with a '.' appended when it has none
  bool named_data = false;  // a pair named by its ZPK file
  const char* folder = nullptr;
  const char* source = nullptr;  // the one file of a DAT build
  FILE* data = nullptr;          // the archive read: the ZPK or DAT file
  FILE* index = nullptr;         // and a pair's ZDX file
  ArchiveOutputs outputs;
  OverwritePolicy overwrite;
  BuildOptions build;
  ReportSink report;         // where every line of the run goes
  Selection selection;       // the options' selection, with the run's tally
  FILE* data_out = nullptr;  // -p and -j: standard output's own file, for the data alone
  int status = 0;            // the exit status of a run that ends well
  bool unchanged = false;    // a delete that selected nothing: the outputs are dropped, the pair kept
};

// The run's modes: the option that chooses one, with the shape of the archive, what it opens, the
// folder, the driver (which returns its count) and whether the count line ends the run; or the
// refusal that ends it at once.
struct Mode {
  RunAction action;
  Shape shape;
  Opening opening;
  Entering entering;
  DriverResult (*drive)(ModeRun& run);
  bool counted;
  StopReport stop;  // what a stopped run leaves; with -l, nothing but a build's archive
  const char* refusal;
};

static DriverResult drive_extract(ModeRun& run) {
  if (run.options->verbose || run.options->json) {
    ListOptions list;
    list.selection = run.selection;
    list.verbose = run.options->verbose;
    list.json = run.data_out;
    list.report = run.report;
    DriverResult result = list_archive(run.data, run.index, list);
    if (run.data_out != nullptr && !failed(result.failure)) close_output(run.data_out);
    return result;
  }
  ExtractOptions extract;
  extract.selection = run.selection;
  extract.list_only = run.options->list_only;
  extract.overwrite = run.overwrite;
  extract.report = run.report;
  return extract_archive(run.data, run.index, extract);
}

static DriverResult drive_print(ModeRun& run) {
  DriverResult result = print_archive(run.data, run.index, run.selection, run.data_out, run.report);
  if (!failed(result.failure)) close_output(run.data_out);
  return result;
}

static DriverResult drive_test(ModeRun& run) {
  DriverResult result = test_archive(run.data, run.index, run.selection, run.report);
  if (result.count > 0) run.status = 1;  // its count is of the bad members
  return failed(result.failure) ? result : DriverResult();
}

static DriverResult drive_build(ModeRun& run) {
  return build_archive(run.outputs.outputs[0].stream, run.outputs.outputs[1].stream, run.source, run.build);
}

static DriverResult drive_update(ModeRun& run) {
  return update_archive(run.data, run.index, run.outputs.outputs[0].stream, run.outputs.outputs[1].stream, run.build);
}

static DriverResult drive_delete(ModeRun& run) {
  return delete_entries(run.data, run.index, run.outputs.outputs[0].stream, run.outputs.outputs[1].stream, run.build,
                        &run.unchanged);
}

// One row a line, in columns.
// clang-format off
static const Mode kModes[] = {
  // action            shape        opening            entering               driver         count  stop                         refusal
  {RunAction::extract, Shape::pair, Opening::read,    Entering::unless_list, drive_extract, true,  StopReport::extraction,      nullptr},
  {RunAction::extract, Shape::dat,  Opening::read,    Entering::unless_list, drive_extract, true,  StopReport::extraction,      nullptr},
  {RunAction::print,   Shape::pair, Opening::read,    Entering::never,       drive_print,   true,  StopReport::nothing_written, nullptr},
  {RunAction::print,   Shape::dat,  Opening::read,    Entering::never,       drive_print,   true,  StopReport::nothing_written, nullptr},
  {RunAction::test,    Shape::pair, Opening::read,    Entering::never,       drive_test,    false, StopReport::nothing_written, nullptr},
  {RunAction::test,    Shape::dat,  Opening::read,    Entering::never,       drive_test,    false, StopReport::nothing_written, nullptr},
  {RunAction::build,   Shape::pair, Opening::build,   Entering::unless_list, drive_build,   true,  StopReport::archive,         nullptr},
  {RunAction::build,   Shape::dat,  Opening::build,   Entering::never,       drive_build,   true,  StopReport::archive,         nullptr},
  {RunAction::update,  Shape::pair, Opening::replace, Entering::always,      drive_update,  true,  StopReport::archive,         nullptr},
  {RunAction::update,  Shape::dat,  Opening::replace, Entering::always,      nullptr,       false, StopReport::nothing_written, kDatNotUpdatable},
  {RunAction::remove,  Shape::pair, Opening::replace, Entering::never,       drive_delete,  true,  StopReport::archive,         nullptr},
  {RunAction::remove,  Shape::dat,  Opening::replace, Entering::never,       nullptr,       false, StopReport::nothing_written, kDatNotDeletable},
};
// clang-format on

// The archive name with its extension, the text after its last '.' (also one in a folder part),
// rewritten.
static std::string with_extension(const std::string& named, const char* extension) {
  return named.substr(0, named.rfind('.') + 1) + extension;
}

// The names of a pair, the ZPK file's first: the name given for the one named, the other's made.
static void pair_names(const ModeRun& run, std::string* data, std::string* index) {
  *data = run.named_data ? run.named : with_extension(run.named, kDataExtension);
  *index = run.named_data ? with_extension(run.named, kIndexExtension) : run.named;
}

// The outputs of a build (each announced and asked about in turn: both questions come before
// anything is created) or of a replacement, then the lock of their folders.
static void locate_outputs(ModeRun& run, const Mode& mode) {
  std::string names[2];
  int count = 0;
  if (mode.opening == Opening::build && mode.shape == Shape::dat) {
    names[count++] = run.named;
  } else if (mode.opening == Opening::build) {
    names[count++] = with_extension(run.named, kDataExtension);
    names[count++] = with_extension(run.named, kIndexExtension);
  } else if (mode.opening == Opening::replace && !run.options->list_only) {
    pair_names(run, &names[0], &names[1]);
    count = 2;
  }
  for (int i = 0; i < count; i++) {
    if (mode.opening == Opening::build) {
      report(run.report, named_report(ReportLine::start_building, names[i].c_str()));
      if (confirm_overwrite(run.overwrite, names[i].c_str()) != 0) end_run(1);
    }
    locate_output(run.outputs, names[i].c_str());
  }
  // Before the archive is opened: a run that waits for another one then reads what that one left.
  if (count > 0) lock_outputs(run.outputs, run.report);
}

// Says that the archive file is opened, and opens it.
static FILE* open_named(const ModeRun& run, const std::string& name) {
  report(run.report, named_report(ReportLine::open, name.c_str()));
  return open_input(name.c_str());
}

// Opens the archive read, the named file first.
static void open_archive(ModeRun& run, const Mode& mode) {
  if (mode.shape == Shape::dat) {
    run.data = open_named(run, run.named);
    return;
  }
  std::string data_name, index_name;
  pair_names(run, &data_name, &index_name);
  if (run.named_data) {
    run.data = open_named(run, data_name);
    run.index = open_named(run, index_name);
  } else {
    run.index = open_named(run, index_name);
    run.data = open_named(run, data_name);
  }
}

int run_mode(const RunOptions& options, const char* archive, const char* folder, FILE* data_out) {
  ModeRun run;
  run.options = &options;
  run.data_out = data_out;
  // A name without a '.' gets one, which the "- open" line shows (and the open drops, as Windows does).
  run.named = archive;
  if (run.named.find('.') == std::string::npos) run.named += '.';
  run.folder = folder;
  run.overwrite.mode = options.overwrite;
  // The modes that select among an archive's entries say which patterns matched none.
  run.selection = options.selection;
  if (options.action != RunAction::build && options.action != RunAction::update) start_selection_tally(run.selection);
  run.build.selection = run.selection;  // its -x patterns leave files out of a walk
  run.build.report = run.report;
  const char* extension = run.named.c_str() + run.named.rfind('.') + 1;
  run.named_data = compare_no_case(extension, kDataExtension) == 0;
  bool pair = run.named_data || compare_no_case(extension, kIndexExtension) == 0;
  if (options.action == RunAction::build) pair = compare_no_case(extension, kDatExtension) != 0;
  if (options.action == RunAction::remove && !selection_names_entries(options.selection))
    fatal_message(kDeleteNeedsSelection);
  const Mode* mode = nullptr;
  for (const Mode& row : kModes)
    if (row.action == options.action && (row.shape == Shape::pair) == pair) mode = &row;
  if (mode->refusal != nullptr) fatal_message("%s", mode->refusal);
  set_stop_report(options.list_only && mode->opening != Opening::build ? StopReport::nothing_written : mode->stop);

  // A fixed build time is checked before anything is asked or made.
  std::string epoch;
  uint64_t build_time = 0;
  if (mode->opening != Opening::read && environment_value(kSourceDateEpoch, &epoch)) {
    if (!filetime_of_epoch(epoch.c_str(), &build_time))
      fatal_message(kBadSourceDateEpoch, kSourceDateEpoch, epoch.c_str());
    run.build.clock = [build_time] { return build_time; };
  }
  locate_outputs(run, *mode);
  if (mode->opening != Opening::build) open_archive(run, *mode);
  create_outputs(run.outputs);
  if (mode->opening == Opening::build && !pair) {
    report(run.report, named_report(ReportLine::one_file_only, folder));
    run.source = folder;
  }
  if (mode->opening != Opening::read && pair) {
    // The walk leaves out the outputs and the archive read: no output becomes a member of itself,
    // and the pair itself is never one of the changes.
    run.build.left_out = output_identities(run.outputs);
    FileIdentity identity;
    for (FILE* read : {run.data, run.index})
      if (read != nullptr && stream_identity(read, &identity) == 0) run.build.left_out.push_back(identity);
    if (run.outputs.count > 0) run.build.spill_path = temporary_name_beside(run.outputs.outputs[0].final_name, "spill");
    if (mode->opening == Opening::build && options.list_only) {
      run.build.collected_from = working_folder_name();
      run.build.not_used = folder;
    }
  }

  if (mode->entering == Entering::always || (mode->entering == Entering::unless_list && !options.list_only)) {
    report(run.report, named_report(ReportLine::set_folder, folder));
    if (change_folder(folder) != 0) fatal_system_error();
  }
  DriverResult result = mode->drive(run);
  end_on_failure(result);
  int count = result.count;
  report_selection_misses(run.selection, run.report);
  if (run.index != nullptr) fclose(run.index);
  if (run.data != nullptr) fclose(run.data);
  if (run.outputs.count > 0 && run.unchanged) {
    drop_archive_outputs(run.outputs, run.report, count);
  } else if (run.outputs.count > 0) {
    commit_archive_outputs(run.outputs, run.report, count);
  } else if (mode->counted) {
    errno = 0;
    report(run.report, count_report(ReportLine::files_found, count));
    check_standard_output();
  }
  if (run.status != 0) end_run(run.status);
  return 0;
}
