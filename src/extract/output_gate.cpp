// The output gate between the extractor and the file system.
#include "extract/output_gate.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/checked_io.h"
#include "core/failure.h"
#include "core/report_sink.h"
#include "format/archive_format.h"
#include "format/name_match.h"
#include "platform/platform.h"

static const char kListingLine[] = "  %08x %-10u %s\n";

// What the new file beside a file it replaces is for, in its temporary name; names taken already
// are passed over, a few times.
static const char kReplacementRole[] = "part";
static const int kReplacementTries = 4;

bool name_leads_outside(const char* name) {
  if (is_name_separator(name[0])) return true;
  if (isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return true;
  const char* component = name;
  for (const char* c = name;; c++) {
    if (*c == '\0' || is_name_separator(*c)) {
      size_t length = static_cast<size_t>(c - component);
      if (length == 2 && component[0] == '.' && component[1] == '.') return true;
      // A device name such as CON or NUL.txt would open the device on Windows, and a name with a
      // ':' a stream of another file.
      if (is_device_name(component, length) || is_stream_name(component, length)) return true;
      if (*c == '\0') return false;
      component = c + 1;
    }
  }
}

void stored_name_to_host_path(const char* name, char* path, size_t room) {
  size_t i = 0;
  for (; name[i] != '\0' && i + 1 < room; i++) path[i] = is_name_separator(name[i]) ? kHostSeparator : name[i];
  path[i] = '\0';
}

// Makes one folder and registers it as the run's, in one step that no interrupt splits. One whose
// registration cannot have memory stays, marked: removing it could pull it from under another
// thread that found it there.
static int make_registered_folder(const char* path, size_t length, FolderMarks* unregistered) {
  if (!begin_temporary_creation()) {
    errno = EINTR;
    return -1;
  }
  int result = make_folder(path);
  int error = result == 0 ? 0 : errno;
  if (result == 0 && add_temporary(path, TemporaryKind::folder) != 0) {
    if (unregistered != nullptr && length < unregistered->size()) unregistered->set(length);
    error = ENOMEM;
  }
  end_temporary_creation();
  errno = error;
  return result;
}

int make_parent_folders(char* path, std::vector<uint16_t>* made, bool registered, FolderMarks* unregistered) {
  // The folders the path names, by where their names end.
  uint16_t ends[kNameUtf8Room];
  int count = 0;
  for (char* c = path; *c != '\0' && count < static_cast<int>(kNameUtf8Room); c++)
    if (*c == kHostSeparator) ends[count++] = static_cast<uint16_t>(c - path);
  auto make = [&](int level) {
    path[ends[level]] = '\0';
    int result = registered ? make_registered_folder(path, ends[level], unregistered) : make_folder(path);
    int error = errno;
    path[ends[level]] = kHostSeparator;
    errno = error;
    return result;
  };
  // Looked for from the innermost outwards, as most of a path is there already (one call where only
  // the last folder is missing), then made from the outermost inwards.
  int cause = 0;
  int level = count - 1;
  for (; level >= 0; level--) {
    if (make(level) == 0) {
      if (made != nullptr) made->push_back(ends[level]);
      if (errno == ENOMEM) cause = ENOMEM;
      break;
    }
    if (errno == EEXIST) break;
    if (errno != ENOENT) {
      cause = errno;
      break;
    }
  }
  if (count == 0 || cause != 0) return cause;
  if (level < 0) return ENOENT;  // not even the first folder could be made: the working folder is gone
  for (level++; level < count; level++) {
    // A failure is passed over here: a folder that could not be made shows when the file is made.
    if (make(level) == 0) {
      if (made != nullptr) made->push_back(ends[level]);
      if (errno == ENOMEM && cause == 0) cause = ENOMEM;
    } else if (errno != EEXIST && cause == 0) {
      cause = errno;
    }
  }
  return cause;
}

void register_folders(const std::string& path, FolderMarks* marked) {
  if (marked->none()) return;
  for (size_t length = 0; length < path.size() && length < marked->size(); length++) {
    if (!marked->test(length)) continue;
    std::string folder = path.substr(0, length);
    if (begin_temporary_creation()) {
      add_temporary(folder.c_str(), TemporaryKind::folder);
      end_temporary_creation();
    }
  }
  marked->reset();
}

// Creates a new file exclusively, registered as the run's when asked.
static FILE* create_file(const char* path, bool registered, TemporaryHandle* handle) {
  return registered ? create_temporary_file(path, TemporaryKind::file, nullptr, handle) : create_new_file(path);
}

FILE* create_entry_file(char* path, std::vector<uint16_t>* made, int* error, bool registered, FolderMarks* unregistered,
                        TemporaryHandle* handle) {
  // The common case, a new file in a folder that is there, costs one call; the folders are made
  // only when the file could not be.
  FILE* file = create_file(path, registered, handle);
  if (file != nullptr) return file;
  if (errno != ENOENT) {
    *error = errno;
    return nullptr;
  }
  int cause = make_parent_folders(path, made, registered, unregistered);
  if (cause == ENOMEM) {
    *error = ENOMEM;  // a folder could not be registered: the file is made once it is
    return nullptr;
  }
  file = create_file(path, registered, handle);
  if (file != nullptr) return file;
  // A folder on the path that could not be made says why the file could not be.
  *error = (errno == ENOENT || errno == ENOTDIR) && cause != 0 ? cause : errno;
  return nullptr;
}

GateVerdict gate_verdict(const Selection& selection, bool list_only, const char* name) {
  if (!selection_takes(selection, name)) return GateVerdict::filtered;
  if (list_only || name_leads_outside(name)) return GateVerdict::listed;
  return GateVerdict::written;
}

void format_listing_line(char* line, size_t room, uint32_t offset, uint32_t size, const char* name) {
  snprintf(line, room, kListingLine, offset, size, name);
}

// Opens the path for writing ("wb"), registered as the run's in the same step when asked: a file
// emptied is never there unregistered.
static FILE* open_for_writing(const char* path, bool registered) {
  return registered ? open_temporary_file(path, TemporaryKind::file) : open_stream(path, "wb");
}

static bool is_kept(const FileIdentity& identity, const FileIdentity* keep, int keep_count) {
  for (int i = 0; i < keep_count; i++)
    if (same_file(identity, keep[i])) return true;
  return false;
}

FILE* create_replacement(const char* path, const FileIdentity* keep, int keep_count, std::string* beside,
                         TemporaryHandle* handle) {
  for (int tries = 0; tries < kReplacementTries; tries++) {
    *beside = temporary_name_beside(path, kReplacementRole);
    FILE* fresh = create_temporary_file(beside->c_str(), TemporaryKind::file, nullptr, handle);
    if (fresh == nullptr && errno == EEXIST) continue;
    if (fresh == nullptr) break;
    FileIdentity replaced;
    if (prepare_replacement(fresh, path, &replaced) == 0 && !is_kept(replaced, keep, keep_count)) return fresh;
    fclose(fresh);
    remove_file(beside->c_str());
    drop_temporary(beside->c_str());
    errno = 0;
    break;
  }
  beside->clear();
  return nullptr;
}

FILE* open_output(const char* name, char* path, const FileIdentity* keep, int keep_count, OverwritePolicy& overwrite,
                  const ReportSink& report, Failure* failure, bool registered, std::string* beside) {
  *failure = Failure();
  switch (path_kind(path)) {
    case PathKind::file: {
      FileIdentity identity;
      if (path_identity(path, &identity) == 0 && is_kept(identity, keep, keep_count)) {
        ::report(report, named_report(ReportLine::archive_itself, name));
        return nullptr;
      }
      if (confirm_overwrite(overwrite, name, path) != 0) return nullptr;
      if (beside != nullptr) {
        FILE* fresh = create_replacement(path, keep, keep_count, beside);
        if (fresh != nullptr) return fresh;
        if (errno == EINTR) {
          *failure = system_failure(EINTR);
          return nullptr;
        }
      }
      FILE* file = open_for_writing(path, registered);
      if (file == nullptr) *failure = system_failure(errno);
      return file;
    }
    case PathKind::other:
      ::report(report, named_report(ReportLine::not_regular_file, name));
      return nullptr;
    case PathKind::folder: {
      // A folder is no file to ask about; opening it for writing fails with the system's reason.
      FILE* file = open_for_writing(path, registered);
      if (file == nullptr) *failure = system_failure(errno);
      return file;
    }
    case PathKind::absent:
    case PathKind::unknown:
      break;
  }
  int error = 0;
  FILE* file = create_entry_file(path, nullptr, &error, registered);
  if (file == nullptr) *failure = system_failure(error);
  return file;
}
