// The folder scanner.
#include "rebuild/file_list.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/checked_io.h"
#include "core/report_sink.h"
#include "platform/platform.h"

static const char kPathTooLong[] = "\nError: the path %s%s is too long (at most %u bytes)\n";
// How the alerts name the top of the walk.
static const char kTopFolderName[] = ".";

// The walk starts at the working directory, written as this prefix of every path in the buffer.
static const size_t kTopPrefixLength = 2;  // "." and a separator

// What one walk leaves out and whom it tells of each file.
struct Walk {
  const std::vector<FileIdentity>* left_out;
  const ReportSink* report;  // where its alerts go
  const ScanFound* found;
  int files = 0;
  DriverResult failure;  // a path too long: the walk stops
};

void host_path_to_stored_name(const char* path, char* name, size_t room) {
  size_t i = 0;
  for (; path[i] != '\0' && i + 1 < room; i++) name[i] = path[i] == kHostSeparator ? '\\' : path[i];
  name[i] = '\0';
}

// The stored form of the path in the buffer, the top of the walk as ".".
static void shown_name(const char* path, char* name, size_t room) {
  if (strlen(path) <= kTopPrefixLength) {
    snprintf(name, room, "%s", kTopFolderName);
    return;
  }
  host_path_to_stored_name(path + kTopPrefixLength, name, room);
}

// Reports the alert of the entry whose path is in the buffer.
static void alert_left_out(const Walk& walk, ReportLine line, const char* path) {
  char name[kPathBufferSize];
  shown_name(path, name, sizeof name);
  report(*walk.report, named_report(line, name));
}

// Reports the alert of the folder whose path is in the buffer, with the system's reason.
static void alert_listing(const Walk& walk, ReportLine line, const char* path, int error) {
  char name[kPathBufferSize];
  shown_name(path, name, sizeof name);
  char reason[kSystemErrorTextRoom];
  report(*walk.report, named_report(line, name, system_error_text(error, reason, sizeof reason)));
}

// True when the identity is that of one of the files the walk leaves out.
static bool is_left_out(const Walk& walk, const FileIdentity& identity) {
  for (const FileIdentity& other : *walk.left_out)
    if (same_file(identity, other)) return true;
  return false;
}

// Walks the folder whose path is in the buffer (kPathBufferSize bytes), leaving it as it was.
static void walk_folder(Walk& walk, char* path) {
  size_t length = strlen(path);
  FolderEntry entry;
  FolderEnumeration* enumeration = folder_begin(path, &entry);
  if (enumeration == nullptr) {
    // errno 0: a listing without a single entry, which is no failure.
    if (errno != 0) alert_listing(walk, ReportLine::folder_not_listed, path, errno);
    return;
  }
  do {
    if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0) continue;
    size_t name_length = strlen(entry.name);
    if (length + 1 + name_length + 1 > kPathBufferSize) {
      // Name the folder (in stored form, with its separator) and the entry that would not fit.
      char folder[kPathBufferSize + 1] = "";
      if (length > kTopPrefixLength) {
        host_path_to_stored_name(path + kTopPrefixLength, folder, kPathBufferSize);
        strcat(folder, "\\");
      }
      walk.failure = refusal(kPathTooLong, folder, entry.name, static_cast<unsigned>(kPathBufferSize - 1));
      break;
    }
    path[length] = kHostSeparator;
    memcpy(path + length + 1, entry.name, name_length + 1);
    switch (entry.kind) {
      case EntryKind::folder:
        walk_folder(walk, path);
        if (failed(walk.failure)) {
          folder_end(enumeration);
          path[length] = '\0';
          return;
        }
        break;
      case EntryKind::file: {
        // One look tells an output of the build and gives the size a build plans with.
        FileStatus status;
        FileIdentity identity;
        bool known = path_status_identity(path, &status, &identity) == 0;
        if (known && is_left_out(walk, identity))
          alert_left_out(walk, ReportLine::output_left_out, path);
        else if (is_leftover_name(entry.name))
          // One that a killed build left behind: never part of an archive.
          alert_left_out(walk, ReportLine::temporary_left_out, path);
        else
          (*walk.found)(std::string(path + kTopPrefixLength), known ? status.size : 0);
        walk.files++;
        break;
      }
      case EntryKind::folder_link:
        alert_left_out(walk, ReportLine::folder_link_left_out, path);
        break;
      case EntryKind::other:
        alert_left_out(walk, ReportLine::special_left_out, path);
        break;
    }
  } while (folder_next(enumeration, &entry));
  int error = errno;
  folder_end(enumeration);
  path[length] = '\0';
  if (failed(walk.failure)) return;
  if (error != 0) alert_listing(walk, ReportLine::listing_broke_off, path, error);
}

DriverResult scan_folder_each(const char* top, const std::vector<FileIdentity>& left_out, const ReportSink& report,
                              const ScanFound& found) {
  Walk walk;
  walk.left_out = &left_out;
  walk.report = &report;
  walk.found = &found;
  char path[kPathBufferSize];
  snprintf(path, sizeof path, "%s", top);
  walk_folder(walk, path);
  if (failed(walk.failure)) return walk.failure;
  return walk.files;
}

std::vector<std::string> scan_folder(const char* top, const std::vector<FileIdentity>& left_out) {
  std::vector<std::string> files;
  scan_folder_each(top, left_out, ReportSink(), [&files](const std::string& path, uint64_t) { files.push_back(path); });
  return files;
}
