// The output gate between the extractor and the file system.
#include "extract/output_gate.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "core/checked_io.h"
#include "core/platform.h"
#include "format/archive_format.h"

static const char kListingLine[] = "  %08x %-10u %s\n";

// Both separate components in a stored name.
static bool is_separator(char c) { return c == '\\' || c == '/'; }

int wildcard_match(const char* name, const char* pattern) {
  if (pattern == nullptr) return 0;
  const char* restart = nullptr;  // just after the last '*' met
  for (;;) {
    char p = *pattern;
    if (p == '*') {
      restart = ++pattern;
      continue;
    }
    if (*name == '\0') return p == '\0' ? 0 : -1;
    if (p == '?') {
      name++;
      pattern++;
      continue;
    }
    if (p == '\0' && restart == nullptr) return -1;
    // A separator in the pattern takes either separator in the name: names are stored with
    // backslashes, and a user types maps/* as often as maps\*.
    int name_byte = static_cast<unsigned char>(*name), pattern_byte = static_cast<unsigned char>(p);
    bool same = is_separator(p) ? is_separator(*name) : p != '\0' && tolower(name_byte) == tolower(pattern_byte);
    if (same) {
      name++;
      pattern++;
      continue;
    }
    // A mismatch: the name goes on one byte past the byte that failed, the pattern from the
    // restart point. Bytes matched since the restart point are not tried again.
    if (restart == nullptr) return -1;
    name++;
    pattern = restart;
  }
}

bool name_leads_outside(const char* name) {
  if (is_separator(name[0])) return true;
  if (isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return true;
  const char* component = name;
  for (const char* c = name;; c++) {
    if (*c == '\0' || is_separator(*c)) {
      size_t length = static_cast<size_t>(c - component);
      if (length == 2 && component[0] == '.' && component[1] == '.') return true;
      // A device name such as CON or NUL.txt would open the device on Windows.
      if (is_device_name(component, length)) return true;
      if (*c == '\0') return false;
      component = c + 1;
    }
  }
}

void stored_name_to_host_path(const char* name, char* path, size_t room) {
  size_t i = 0;
  for (; name[i] != '\0' && i + 1 < room; i++) path[i] = is_separator(name[i]) ? kHostSeparator : name[i];
  path[i] = '\0';
}

// Folders this run has made or found made already: asking for them again would only fail. Workers
// create folders at once, so the set has a lock.
static std::mutex known_folders_lock;
static std::set<std::string>* known_folders = new std::set<std::string>;

void forget_known_folders() {
  std::lock_guard<std::mutex> hold(known_folders_lock);
  known_folders->clear();
}

void make_parent_dirs(char* path, std::vector<std::string>* made, bool known_absent) {
  FileStatus status;
  if (!known_absent && path_status(path, &status) == 0) return;
  for (char* c = path; *c != '\0'; c++) {
    if (*c != kHostSeparator) continue;
    *c = '\0';
    std::string folder = path;
    *c = kHostSeparator;
    {
      std::lock_guard<std::mutex> hold(known_folders_lock);
      if (known_folders->count(folder) != 0) continue;
    }
    // A failure is ignored: a folder that could not be made shows up when the file is opened.
    int made_here = make_folder(folder.c_str());
    if (made_here == 0 || errno == EEXIST) {
      std::lock_guard<std::mutex> hold(known_folders_lock);
      known_folders->insert(folder);
    }
    if (made_here == 0 && made != nullptr) made->push_back(folder);
  }
}

GateVerdict gate_verdict(const char* name) {
  if (wildcard_match(name, run_options.filter_pattern) != 0) return GateVerdict::filtered;
  if (run_options.list_only || name_leads_outside(name)) return GateVerdict::listed;
  return GateVerdict::written;
}

void format_listing_line(char* line, size_t room, uint32_t offset, uint32_t size, const char* name) {
  snprintf(line, room, kListingLine, offset, size, name);
}

FILE* open_output(char* path, bool known_absent) {
  make_parent_dirs(path, nullptr, known_absent);
  FILE* file = open_stream(path, "wb");
  if (file == nullptr) fatal_system_error();
  return file;
}

FILE* create_output(const char* name, uint32_t offset, uint32_t size) {
  GateVerdict verdict = gate_verdict(name);
  if (verdict == GateVerdict::filtered) return nullptr;
  printf(kListingLine, offset, size, name);
  if (verdict == GateVerdict::listed) return nullptr;

  char path[kNameUtf8Room];
  stored_name_to_host_path(name, path, sizeof path);
  // Where nothing stands, there is nothing to ask about nor to look at again: one status query.
  FileStatus status;
  bool absent = path_status(path, &status) != 0 && errno == ENOENT;
  if (!absent && confirm_overwrite(name, path) != 0) return nullptr;
  return open_output(path, absent);
}
