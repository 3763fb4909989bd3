// The platform layer on Windows: the CRT's _stat64, _mkdir, _chdir and _stricmp, the "A" folder
// enumeration calls and the system's UTF-8 conversion. Names are UTF-8 throughout: the
// application manifest sets the process code page to UTF-8, so the "A" calls and fopen take them.
#include "core/platform.h"

#include <direct.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <string>

const char kHostSeparator = '\\';

// Appended to a folder path to ask for every entry in it.
static const char kEveryEntryPattern[] = "\\*.*";
// GetVersionExA reports this platform or a later one for the NT family, which has FindFirstFileExA.
static const DWORD kFirstNtPlatform = VER_PLATFORM_WIN32_NT;

static void fill_status(const struct _stat64& st, FileStatus* status) {
  status->size = static_cast<uint64_t>(st.st_size);
  status->is_folder = (st.st_mode & _S_IFMT) == _S_IFDIR;
}

int path_status(const char* path, FileStatus* status) {
  struct _stat64 st;
  if (_stat64(path, &st) != 0) return -1;
  fill_status(st, status);
  return 0;
}

int stream_status(FILE* stream, FileStatus* status) {
  struct _stat64 st;
  if (_fstat64(_fileno(stream), &st) != 0) return -1;
  fill_status(st, status);
  return 0;
}

// Windows itself drops the dots at the end of a file name when it opens it.
FILE* open_stream(const char* path, const char* mode) { return fopen(path, mode); }

int make_folder(const char* path) { return _mkdir(path); }

int remove_file(const char* path) { return remove(path); }

int remove_folder(const char* path) { return _rmdir(path); }

int change_folder(const char* path) { return _chdir(path); }

static UINT console_output_code_page = 0;

static void restore_console() { SetConsoleOutputCP(console_output_code_page); }

void prepare_process() {
  console_output_code_page = GetConsoleOutputCP();
  if (console_output_code_page != 0 && console_output_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    atexit(restore_console);
}

bool is_device_name(const char* component, size_t length) {
  // Windows takes the part before the first '.', less blanks at its end, and ignores case.
  size_t base = 0;
  while (base < length && component[base] != '.') base++;
  while (base > 0 && component[base - 1] == ' ') base--;
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices)
    if (base == strlen(device) && _strnicmp(component, device, base) == 0) return true;
  // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits 1 to 3 as Windows reads them.
  if (base == 4 && (_strnicmp(component, "COM", 3) == 0 || _strnicmp(component, "LPT", 3) == 0) &&
      component[3] >= '1' && component[3] <= '9')
    return true;
  if (base == 5 && (_strnicmp(component, "COM", 3) == 0 || _strnicmp(component, "LPT", 3) == 0) &&
      static_cast<unsigned char>(component[3]) == 0xC2 &&
      (static_cast<unsigned char>(component[4]) == 0xB9 || static_cast<unsigned char>(component[4]) == 0xB2 ||
       static_cast<unsigned char>(component[4]) == 0xB3))
    return true;
  return false;
}

int compare_no_case(const char* a, const char* b) { return _stricmp(a, b); }

int seek_stream(FILE* stream, int64_t offset, int whence) { return _fseeki64(stream, offset, whence); }

// The stream's position counts the bytes in its buffer, the descriptor's position only the bytes
// that reached the file: the difference is what a flush has still to write. A stream whose
// descriptor cannot seek (a pipe, a console) gives 0, as does a stream that was read.
uint64_t pending_output(FILE* stream) {
  __int64 logical = _ftelli64(stream);
  if (logical < 0) return 0;
  __int64 physical = _lseeki64(_fileno(stream), 0, SEEK_CUR);
  if (physical < 0 || logical <= physical) return 0;
  return static_cast<uint64_t>(logical - physical);
}

struct FolderEnumeration {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data;
};

// True when FindFirstFileExA is there to be called: the NT family, asked once per run.
static bool decide_find_first_ex() {
  OSVERSIONINFOA version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  return GetVersionExA(&version) && version.dwPlatformId >= kFirstNtPlatform;
}

static bool use_find_first_ex() {
  static const bool decided = decide_find_first_ex();
  return decided;
}

// A folder carries FILE_ATTRIBUTE_DIRECTORY. A junction or a symbolic link to a folder carries a
// reparse point whose tag stands for another name; it is reported and never followed. Other
// reparse points on folders (cloud placeholders, for one) hold their own entries and are walked.
static EntryKind kind_of(const WIN32_FIND_DATAA& data) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return EntryKind::file;
  bool is_reparse_point = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (is_reparse_point && IsReparseTagNameSurrogate(data.dwReserved0)) return EntryKind::folder_link;
  return EntryKind::folder;
}

static void deliver(FolderEnumeration* enumeration, FolderEntry* entry) {
  entry->name = enumeration->data.cFileName;
  entry->kind = kind_of(enumeration->data);
}

FolderEnumeration* folder_begin(const char* path, FolderEntry* entry) {
  std::string pattern = path;
  pattern += kEveryEntryPattern;
  FolderEnumeration* enumeration = new FolderEnumeration;
  if (use_find_first_ex())
    enumeration->handle = FindFirstFileExA(pattern.c_str(), FindExInfoStandard, &enumeration->data,
                                           FindExSearchNameMatch, nullptr, 0);
  else
    enumeration->handle = FindFirstFileA(pattern.c_str(), &enumeration->data);
  if (enumeration->handle == INVALID_HANDLE_VALUE) {
    delete enumeration;
    return nullptr;
  }
  deliver(enumeration, entry);
  return enumeration;
}

bool folder_next(FolderEnumeration* enumeration, FolderEntry* entry) {
  if (!FindNextFileA(enumeration->handle, &enumeration->data)) return false;
  deliver(enumeration, entry);
  return true;
}

void folder_end(FolderEnumeration* enumeration) {
  FindClose(enumeration->handle);
  delete enumeration;
}

// The conversion calls count in int; a larger room is as good as INT_MAX for a zero-terminated text.
static int room_as_int(size_t room) { return room > INT_MAX ? INT_MAX : static_cast<int>(room); }

size_t utf16_to_utf8(const uint16_t* units, char* out, size_t room) {
  // A room of 0 would ask the call for the size needed instead of converting.
  if (room == 0) return 0;
  // With no flags an unpaired surrogate becomes U+FFFD.
  int written = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(units), -1, out,
                                    room_as_int(room), nullptr, nullptr);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

size_t utf8_to_utf16(const char* text, uint16_t* out, size_t room) {
  if (room == 0) return 0;
  int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, reinterpret_cast<wchar_t*>(out),
                                    room_as_int(room));
  return written > 0 ? static_cast<size_t>(written) : 0;
}

int available_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
  int count = __builtin_popcountll(static_cast<unsigned long long>(process_mask));
  return count > 0 ? count : 1;
}

uint64_t current_filetime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}
