// The outputs of a run that writes an archive: located, locked, created beside their final names
// and committed all or none.
#include "app/archive_outputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/checked_io.h"

// The two names of a pair reach one file (a link at one name to the other).
static const char kOneFileForBoth[] = "\nError: %s and %s are one file, a pair needs two\n";
// The commit could not replace a final name: every old file is back in place.
static const char kCannotReplace[] = "\nError: %s cannot be replaced (%s), the old files are kept\n";
static const char kCannotReplaceNotKept[] = "\nError: %s cannot be replaced (%s)\n";
// Temporary names tried before the run gives up with "File exists".
static const int kNameAttempts = 100;
// Room for an output's name made absolute.
static const size_t kOutputNameRoom = 8192;

void locate_output(ArchiveOutputs& outputs, const char* shown) {
  ArchiveOutput& output = outputs.outputs[outputs.count++];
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
  if (output.direct) return;
  // A link at the final name keeps pointing where it did: the file it reaches is the one replaced.
  std::string target;
  if (resolve_links(output.final_name.c_str(), &target) != 0) fatal_system_error();
  output.final_name = target;
  if (check_may_write(output.final_name.c_str()) != 0) fatal_system_error();
  // A file that cannot be replaced is said before the build, not after it (and checked again
  // before the renames).
  char reason[kSystemErrorTextRoom];
  if (check_replaceable(output.final_name.c_str()) != 0)
    fatal_message(kCannotReplace, shown, system_error_text(errno, reason, sizeof reason));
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
static void refuse_one_file_for_both(const ArchiveOutput& data, const ArchiveOutput& index) {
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

// Two builds never wait for each other the wrong way round: the folders are locked in one order.
void lock_outputs(const ArchiveOutputs& outputs, const ReportSink& sink) {
  if (outputs.count == 2) refuse_one_file_for_both(outputs.outputs[0], outputs.outputs[1]);
  struct Folder {
    std::string path;
    FileIdentity identity;
    const char* shown;
  };
  std::vector<Folder> folders;
  for (int i = 0; i < outputs.count; i++) {
    const ArchiveOutput& output = outputs.outputs[i];
    if (output.direct) continue;
    Folder folder{folder_of(output.final_name), {}, output.shown.c_str()};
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
    if (lock_folder(folder.path.c_str(), false) != 0) {
      if (errno != EWOULDBLOCK) fatal_system_error();
      // A second build that would write in the same folder waits for the first to end.
      report(sink, named_report(ReportLine::waiting_for_build, folder.shown));
      if (lock_folder(folder.path.c_str(), true) != 0) fatal_system_error();
    }
    // What killed runs left beside the outputs, now that no other build writes there.
    clear_leftovers(folder.path.c_str(), sink);
  }
}

// Creates the output's temporary file exclusively beside the file it replaces (so no file of the
// user's is ever opened) and registers it, so that every failed end and an interrupt remove it; it
// takes the mode, owner and group of the file it replaces where the system lets it (and is used
// all the same where not). A device or FIFO is opened for writing itself.
static void create_output(ArchiveOutput& output) {
  if (output.direct) {
    output.stream = open_stream(output.final_name.c_str(), "wb");
    if (output.stream == nullptr) fatal_system_error();
    name_stream(output.stream, output.shown.c_str());
    return;
  }
  for (int attempt = 1; attempt <= kNameAttempts; attempt++) {
    output.temporary = temporary_name_beside(output.final_name, "part");
    output.stream = create_temporary_file(output.temporary.c_str(), TemporaryKind::output, output.final_name.c_str());
    if (output.stream != nullptr) break;
    if (errno != EEXIST || attempt == kNameAttempts) fatal_system_error();
  }
  name_stream(output.stream, output.shown.c_str());
  if (path_kind(output.final_name.c_str()) == PathKind::file)
    keep_what_file_was(output.stream, output.final_name.c_str());
}

void create_outputs(ArchiveOutputs& outputs) {
  for (int i = 0; i < outputs.count; i++) create_output(outputs.outputs[i]);
}

std::vector<FileIdentity> output_identities(const ArchiveOutputs& outputs) {
  std::vector<FileIdentity> identities;
  for (int i = 0; i < outputs.count; i++) {
    FileIdentity identity;
    if (stream_identity(outputs.outputs[i].stream, &identity) == 0) identities.push_back(identity);
    if (path_identity(outputs.outputs[i].final_name.c_str(), &identity) == 0) identities.push_back(identity);
  }
  return identities;
}

void drop_archive_outputs(ArchiveOutputs& outputs, const ReportSink& sink, int count) {
  for (int i = outputs.count - 1; i >= 0; i--) {
    ArchiveOutput& output = outputs.outputs[i];
    fclose(output.stream);
    output.stream = nullptr;
    if (output.direct) continue;
    // Removed before it is dropped: an end in between still removes it.
    remove_file(output.temporary.c_str());
    drop_temporary(output.temporary.c_str());
  }
  errno = 0;
  report(sink, count_report(ReportLine::files_found, count));
  check_standard_output();
}

// Any failure before the renames leaves every old file as it was.
void commit_archive_outputs(ArchiveOutputs& outputs, const ReportSink& sink, int count) {
  for (int i = outputs.count - 1; i >= 0; i--) {
    ArchiveOutput& output = outputs.outputs[i];
    if (!output.direct) {
      flush_output(output.stream);
      if (sync_stream(output.stream) != 0) fatal_system_error();
    }
    close_output(output.stream);
  }
  errno = 0;
  report(sink, count_report(ReportLine::files_found, count));
  check_standard_output();
  const char* failed_name = nullptr;
  bool old_kept = true;
  int committed = commit_outputs(&failed_name, &old_kept);
  if (committed == 0) return;
  if (committed > 0) end_run(1);  // in place, but not confirmed on the disk: said already
  if (failed_name == nullptr) fatal_system_error();
  const char* shown = failed_name;
  for (int i = 0; i < outputs.count; i++)
    if (outputs.outputs[i].final_name == failed_name) shown = outputs.outputs[i].shown.c_str();
  char reason[kSystemErrorTextRoom];
  fatal_message(old_kept ? kCannotReplace : kCannotReplaceNotKept, shown,
                system_error_text(errno, reason, sizeof reason));
}
