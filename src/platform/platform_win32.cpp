// The platform layer on Windows: every file system call through the wide API, with names turned
// from UTF-8 into UTF-16 at this edge, and paths past MAX_PATH given with the \\?\ prefix, so that
// neither the code page nor the system's LongPathsEnabled setting limits what the tool can reach.
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform_win32_held.h"
#include "platform/platform_win32_paths.h"

const char kHostSeparator = '\\';

// Appended to a folder path to ask for every entry in it. "*" rather than "*.*": the two match the
// same names, and "*" needs none of the system's rewriting of DOS patterns.
static const wchar_t kEveryEntryPattern[] = L"\\*";
// GetVersionExW reports this platform or a later one for the NT family, which has FindFirstFileExW.
static const DWORD kFirstNtPlatform = VER_PLATFORM_WIN32_NT;
// ReadFile and WriteFile move at most this many bytes per call (their counts are 32 bits).
static const size_t kLargestTransfer = 1u << 30;
// A name of an enumeration is at most MAX_PATH UTF-16 units; each becomes at most 3 UTF-8 bytes (a
// surrogate pair, two units, becomes 4).
static const size_t kEntryNameRoom = MAX_PATH * 3 + 1;

// Others may read and write the tool's open files, as with fopen, and also remove or rename them:
// a failed or interrupted build removes its temporary files while they are still open, as POSIX
// allows (the file goes when its last handle closes, at the latest when the process ends).
static const DWORD kOpenSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What the user reads for the errors a modder meets most, in place of the C library's words
// ("Resource device", "Not enough space", "Permission denied" for a file the game holds).
static const char kFileInUseText[] =
    "the file is in use by another program (close the game or the program that holds it, then try again)";
static const char kOutOfMemoryText[] = "not enough memory, close other programs and try again";
static const char kFileTooLargeText[] =
    "the file is too large for the file system of its drive (FAT32 holds files of up to 4 GiB; use an NTFS "
    "or exFAT drive)";
// A system error code without a message of its own.
static const char kUnknownCodeText[] = "system error %lu";
// The one line of a wait for another program's hold.
static const char kHeldNotice[] = "- %s is in use by another program, waiting for it\n";

// A wait for another program's hold: about 2 s in all, in pauses that grow from 10 ms to 200 ms.
static const DWORD kHeldBudget = 2000;
static const DWORD kHeldFirstPause = 10;
static const DWORD kHeldLongestPause = 200;

// The system's error codes as errno values. Those that none says are carried above
// kSystemCodeErrno, and system_error_text gives the system's message for them.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
      return EBUSY;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DRIVE_LOCKED:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return error > 0 && error < static_cast<DWORD>(INT_MAX - kSystemCodeErrno)
                 ? kSystemCodeErrno + static_cast<int>(error)
                 : EIO;
  }
}

// The system error code whose message says what an errno value of the C library says; 0 for those
// that the C library's own words say better.
static DWORD code_of(int error) {
  if (error > kSystemCodeErrno) return static_cast<DWORD>(error - kSystemCodeErrno);
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
      return ERROR_ACCESS_DENIED;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EMFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EPIPE:
      return ERROR_NO_DATA;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      return 0;
  }
}

// Copies text into out, cut short to room, and returns out.
static const char* copy_text(const char* text, char* out, size_t room) {
  if (room == 0) return out;
  snprintf(out, room, "%s", text);
  return out;
}

int standard_output_error(int error) {
  if (error != EINVAL) return error;
  DWORD code = GetLastError();
  // Wine says ERROR_PIPE_NOT_CONNECTED where Windows says ERROR_NO_DATA.
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ? EPIPE : error;
}

const char* system_error_text(int error, char* out, size_t room) {
  switch (error) {
    case EBUSY:
      return copy_text(kFileInUseText, out, room);
    case ENOMEM:
      return copy_text(kOutOfMemoryText, out, room);
    case EFBIG:
      return copy_text(kFileTooLargeText, out, room);
    default:
      break;
  }
  DWORD code = code_of(error);
  if (code == 0) return copy_text(strerror(error), out, room);
  // In the user's language, as UTF-8; the system's line break and final full stop go, since the
  // text stands inside the tool's own lines.
  wchar_t message[kSystemErrorTextRoom];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, message,
                                kSystemErrorTextRoom, nullptr);
  while (length > 0 && (iswspace(message[length - 1]) || message[length - 1] == L'.')) length--;
  char converted[kSystemErrorTextRoom * 3];
  int bytes = length == 0 ? 0
                          : WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), converted,
                                                static_cast<int>(sizeof converted) - 1, nullptr, nullptr);
  if (bytes <= 0) {
    if (error > kSystemCodeErrno) {
      if (room > 0) snprintf(out, room, kUnknownCodeText, static_cast<unsigned long>(code));
      return out;
    }
    return copy_text(strerror(error), out, room);
  }
  converted[bytes] = '\0';
  return copy_text(converted, out, room);
}

static void print_held_notice(const char* shown) {
  printf(kHeldNotice, shown);
  fflush(stdout);
}

HeldWait held_wait = {kHeldBudget, print_held_notice, Sleep};

bool is_held_error(DWORD error, const wchar_t* path) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_DELETE_PENDING:
      return true;
    case ERROR_ACCESS_DENIED: {
      if (path == nullptr) return false;
      DWORD attributes = GetFileAttributesW(path);
      // A file being deleted denies even the look at it.
      if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_ACCESS_DENIED;
      return (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    }
    default:
      return false;
  }
}

DWORD retry_while_held(const std::function<DWORD()>& attempt, const wchar_t* path, const char* shown) {
  DWORD error = attempt();
  if (error == 0 || !is_held_error(error, path)) return error;
  held_wait.notice(shown);
  ULONGLONG started = GetTickCount64();
  DWORD pause = kHeldFirstPause;
  while (GetTickCount64() - started < held_wait.budget) {
    held_wait.pause(pause);
    pause = std::min(pause * 2, kHeldLongestPause);
    error = attempt();
    if (error == 0 || !is_held_error(error, path)) return error;
  }
  return error;
}

// Sets errno from the last error of the system; returns -1 for the callers' convenience.
static int fail_with_last_error() {
  errno = errno_of(GetLastError());
  return -1;
}

// True for the errors that say nothing stands at a path. ERROR_INVALID_NAME counts: no file can
// carry such a name (a '?' or a '<' in it).
static bool means_absent(DWORD error) { return errno_of(error) == ENOENT || error == ERROR_INVALID_NAME; }

static bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

static bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

static bool same_drive_letter(wchar_t a, wchar_t b) { return (a | 0x20) == (b | 0x20); }

static bool starts_with(const std::wstring& text, const wchar_t* head) {
  return text.compare(0, wcslen(head), head) == 0;
}

// "C:" and what follows it, without a separator after the colon: relative to that drive's folder.
static bool is_drive_relative(const std::wstring& path) {
  return path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':' &&
         (path.size() == 2 || !is_separator(path[2]));
}

// The root of a full path: "C:" of "C:\x", "\\server\share" of "\\server\share\x".
static std::wstring root_of(const std::wstring& full) {
  if (!(full.size() >= 2 && is_separator(full[0]) && is_separator(full[1]))) return full.substr(0, 2);
  size_t server_end = full.find_first_of(L"\\/", 2);
  if (server_end == std::wstring::npos) return full;
  size_t share_end = full.find_first_of(L"\\/", server_end + 1);
  return share_end == std::wstring::npos ? full : full.substr(0, share_end);
}

// Joins a relative part to a folder with one separator between them.
static std::wstring joined(const std::wstring& folder, const std::wstring& rest) {
  if (rest.empty()) return folder;
  if (!folder.empty() && is_separator(folder.back())) return folder + rest;
  return folder + L'\\' + rest;
}

// The system's full form of a path: GetFullPathNameW is the normalisation that every unprefixed
// path goes through before it reaches the file system.
static bool full_path_of(const std::wstring& path, std::wstring* full) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  DWORD room = MAX_PATH;
  for (;;) {
    full->assign(room, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), room, &(*full)[0], nullptr);
    if (length == 0) {
      fail_with_last_error();
      return false;
    }
    if (length < room) {
      full->resize(length);
      return true;
    }
    room = length;  // the room needed, terminator included
  }
}

// After \\?\ or \\.\: a drive ("C:" alone or before a separator), a share or a volume is a place in
// a file system; anything else (NUL, COM1, pipe\x, CONOUT$) is a device.
static bool names_device(const std::wstring& path) {
  std::wstring rest = path.substr(4);
  if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == L':' && (rest.size() == 2 || is_separator(rest[2])))
    return false;
  return !(starts_with(rest, L"UNC\\") || starts_with(rest, L"Volume{") || starts_with(rest, L"GLOBALROOT\\"));
}

// The full form of a path, resolved against base where base applies; base_used tells whether it did.
static bool full_form(const std::wstring& path, const std::wstring& base, std::wstring* full, bool* base_used) {
  std::wstring absolute;
  *base_used = false;
  if (!base.empty() && !path.empty()) {
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':' && !is_drive_relative(path)) {
      // "C:\x": absolute.
    } else if (is_drive_relative(path)) {
      if (base.size() >= 2 && base[1] == L':' && same_drive_letter(path[0], base[0])) {
        absolute = joined(base, path.substr(2));
        *base_used = true;
      }
    } else if (is_separator(path[0])) {
      if (!(path.size() >= 2 && is_separator(path[1]))) {
        absolute = root_of(base) + path;
        *base_used = true;
      }
    } else {
      absolute = joined(base, path);
      *base_used = true;
    }
  }
  return full_path_of(*base_used ? absolute : path, full);
}

static bool has_long_prefix(const std::wstring& path) {
  return starts_with(path, L"\\\\?\\") || starts_with(path, L"\\??\\");
}

// A full path without prefix as the long form of the calls: \\?\ before it, \\?\UNC\ for a share.
static std::wstring long_form(const std::wstring& full) {
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Windows reads a name such as con.txt or NUL.dat as its device. When a file of that name stands
// in the folder (a build's source holds one, made elsewhere), the name is that file: the long
// form, which no device rule touches, reaches it. False when there is none.
static bool plain_file_form(const std::wstring& path, const std::wstring& base, std::wstring* out) {
  size_t cut = path.find_last_of(L"\\/");
  std::wstring folder = cut == std::wstring::npos ? L"." : path.substr(0, cut == 0 ? 1 : cut);
  std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  // The dots and blanks that Windows drops at the end of a name.
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  if (name.empty() || name.find(L':') != std::wstring::npos) return false;
  std::wstring folder_full;
  bool base_used = false;
  if (!full_form(folder, base, &folder_full, &base_used) || starts_with(folder_full, L"\\\\.\\") ||
      starts_with(folder_full, L"\\\\?\\"))
    return false;
  std::wstring candidate = long_form(joined(folder_full, name));
  if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  *out = candidate;
  return true;
}

bool system_path(const std::wstring& path, const std::wstring& base, SystemPath* out) {
  out->device = false;
  if (has_long_prefix(path)) {
    out->text = path;
    out->device = names_device(path);
    return true;
  }
  std::wstring full;
  bool base_used = false;
  if (!full_form(path, base, &full, &base_used)) return false;
  bool device_namespace = starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\");
  out->device = device_namespace && names_device(full);
  if (out->device && !starts_with(path, L"\\\\.\\") && plain_file_form(path, base, &out->text)) {
    out->device = false;
    return true;
  }
  if (full.size() < kLongPathFrom) {
    out->text = base_used || device_namespace ? full : path;
  } else if (device_namespace) {
    // \\.\ and \\?\ reach the same name once the path is normalised, and \\?\ has no length limit.
    out->text = L"\\\\?\\" + full.substr(4);
  } else {
    out->text = long_form(full);
  }
  return true;
}

// The working folder when it is too long to be the process's own (the process's working folder is
// limited to MAX_PATH): a full path without prefix that every relative path is resolved against.
// Empty while the process's working folder is the tool's. Set by change_folder, which the tool calls
// before any worker runs, and never destroyed, as an interrupt may need it while the process ends.
static std::wstring* working_base = new std::wstring;

// A UTF-8 text as UTF-16; false with errno EILSEQ when it is not well-formed UTF-8.
static bool to_wide(const char* text, std::wstring* out) {
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0) {
    errno = EILSEQ;
    return false;
  }
  out->assign(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*out)[0], units);
  out->resize(static_cast<size_t>(units) - 1);
  return true;
}

// A path of the tool in the form the wide calls take; false with errno set.
static bool system_form(const char* path, SystemPath* out) {
  std::wstring wide;
  return to_wide(path, &wide) && system_path(wide, *working_base, out);
}

// Windows says "path not found" both for a folder on the path that is missing and for a file
// standing where a folder would be; POSIX tells the second by ENOTDIR, and so does this layer. The
// nearest ancestor that is there decides.
static int missing_or_not_folder(const std::wstring& path) {
  std::wstring parent = path;
  for (;;) {
    size_t cut = parent.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut == 0) return ENOENT;
    parent.resize(cut);
    if (parent.empty() || is_separator(parent.back())) return ENOENT;
    DWORD attributes = GetFileAttributesW(parent.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ENOENT : ENOTDIR;
  }
}

// The errno of a look that found nothing there. A name that no file can carry is absent, as the C
// library's _stat says.
static int absent_errno(DWORD error, const SystemPath& path) {
  return error == ERROR_PATH_NOT_FOUND ? missing_or_not_folder(path.text) : ENOENT;
}

// The errno of a failed call on a path.
static int errno_on(DWORD error, const SystemPath& path) {
  return error == ERROR_PATH_NOT_FOUND ? missing_or_not_folder(path.text) : errno_of(error);
}

static int fail_on(const SystemPath& path) {
  errno = errno_on(GetLastError(), path);
  return -1;
}

// The code of a call that returns FALSE on failure.
static DWORD code_of_call(BOOL done) { return done ? 0 : GetLastError(); }

// Fails with the system error code, as fail_on does with the last one.
static int fail_with(DWORD error, const SystemPath& path) {
  SetLastError(error);
  return fail_on(path);
}

// What stands at a path, following a link: the attributes and size of the file or folder.
struct Look {
  DWORD attributes = 0;
  uint64_t size = 0;
  bool disk = true;  // a file or folder of a file system, not a pipe or a device behind a link
};

// Looks at a path without opening it; a reparse point (a link, a junction) is opened with no access,
// which reads nothing, to look at its target instead. The system's error code, or 0.
static DWORD look_at(const SystemPath& path, Look* look) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.text.c_str(), GetFileExInfoStandard, &data)) return GetLastError();
  look->attributes = data.dwFileAttributes;
  look->size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  look->disk = true;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  HANDLE handle =
      CreateFileW(path.text.c_str(), 0, kOpenSharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  DWORD error = 0;
  if (GetFileInformationByHandle(handle, &info)) {
    look->attributes = info.dwFileAttributes;
    look->size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  } else {
    error = GetLastError();
  }
  look->disk = GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  return error;
}

int path_status(const char* path, FileStatus* status) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  Look look;
  DWORD error = look_at(system, &look);
  if (error != 0) {
    errno = means_absent(error) ? absent_errno(error, system) : errno_of(error);
    return -1;
  }
  status->size = look.size;
  status->is_folder = (look.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return 0;
}

int stream_status(FILE* stream, FileStatus* status) {
  struct _stat64 st;
  if (_fstat64(_fileno(stream), &st) != 0) return -1;
  status->size = static_cast<uint64_t>(st.st_size);
  status->is_folder = (st.st_mode & _S_IFMT) == _S_IFDIR;
  return 0;
}

PathKind path_kind(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return PathKind::unknown;
  // A device answers the attribute query as a file would: it is told by its name.
  if (system.device) return PathKind::other;
  Look look;
  DWORD error = look_at(system, &look);
  if (error != 0) {
    if (means_absent(error)) {
      errno = absent_errno(error, system);
      return PathKind::absent;
    }
    errno = errno_of(error);
    return PathKind::unknown;
  }
  if (!look.disk) return PathKind::other;
  return (look.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::folder : PathKind::file;
}

bool path_is_link(const char* path) {
  SystemPath system;
  if (!system_form(path, &system) || system.device) return false;
  DWORD attributes = GetFileAttributesW(system.text.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opening a folder as a file fails with ERROR_ACCESS_DENIED; the error says what POSIX says.
static void explain_access_denied(const SystemPath& path) {
  if (errno != EACCES) return;
  DWORD attributes = GetFileAttributesW(path.text.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) errno = EISDIR;
}

// A stream over a handle that CreateFileW opened; null with errno set (the handle closed) on failure.
static FILE* stream_of(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    int saved = errno;
    CloseHandle(handle);
    errno = saved;
    return nullptr;
  }
  FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) {
    int saved = errno;
    _close(fd);
    errno = saved;
  }
  return stream;
}

// fopen's modes as CreateFileW's access and disposition and the flags of _open_osfhandle, which
// takes reading and writing from the handle.
struct OpenMode {
  DWORD access = 0;
  DWORD disposition = 0;
  int flags = 0;
};

static bool parse_mode(const char* mode, OpenMode* parsed) {
  bool update = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      parsed->access = update ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
      parsed->disposition = OPEN_EXISTING;
      break;
    case 'w':
      parsed->access = update ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
      parsed->disposition = CREATE_ALWAYS;
      break;
    case 'a':
      parsed->access = update ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
      parsed->disposition = OPEN_ALWAYS;
      parsed->flags = _O_APPEND;
      break;
    default:
      return false;
  }
  // As fopen: text mode unless the mode asks for binary.
  if (strchr(mode, 'b') == nullptr) parsed->flags |= _O_TEXT;
  return true;
}

// Opens as fopen does. The final dots and blanks of a name are dropped as Windows drops them,
// for long paths too: the normalisation comes before the prefix.
static FILE* open_stream_unwatched(const char* path, const char* mode) {
  OpenMode parsed;
  if (!parse_mode(mode, &parsed)) {
    errno = EINVAL;
    return nullptr;
  }
  SystemPath system;
  if (!system_form(path, &system)) return nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = retry_while_held(
      [&] {
        handle = CreateFileW(system.text.c_str(), parsed.access, kOpenSharing, nullptr, parsed.disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      },
      system.text.c_str(), path);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastError(error);
    fail_on(system);
    explain_access_denied(system);
    return nullptr;
  }
  return stream_of(handle, parsed.flags, mode);
}

static FILE* create_new_file_unwatched(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return nullptr;
  // A device stands at its name; CREATE_NEW would open it.
  if (system.device) {
    errno = EEXIST;
    return nullptr;
  }
  // A link at the name is something there, as O_EXCL says on POSIX: the link itself is what
  // CREATE_NEW looks at, never the place it names (a dangling link would create its target).
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = retry_while_held(
      [&] {
        handle = CreateFileW(system.text.c_str(), GENERIC_READ | GENERIC_WRITE, kOpenSharing, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      },
      system.text.c_str(), path);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastError(error);
    fail_on(system);
    // Whatever the error (a folder there may give "access denied"), something standing at the path
    // is what the caller must hear of.
    if (errno != EEXIST && GetFileAttributesW(system.text.c_str()) != INVALID_FILE_ATTRIBUTES) errno = EEXIST;
    return nullptr;
  }
  return stream_of(handle, 0, "w+b");
}

void (*stream_opened_hook)(const char* path, const char* mode, FILE* stream) = nullptr;

FILE* open_stream(const char* path, const char* mode) {
  FILE* stream = open_stream_unwatched(path, mode);
  if (stream != nullptr && stream_opened_hook != nullptr) stream_opened_hook(path, mode, stream);
  return stream;
}

FILE* create_new_file(const char* path) {
  FILE* stream = create_new_file_unwatched(path);
  if (stream != nullptr && stream_opened_hook != nullptr) stream_opened_hook(path, "w+bx", stream);
  return stream;
}

// Room for a file's final path in identity_by_path; a longer one gets an identity of its own.
static const DWORD kFinalNameRoom = 4096;
// The upper half of an identity of its own, which no path hash gives in practice.
static const uint64_t kUniqueIdentityMark = 0xFFFFFFFFFFFFFFFFULL;

// The handle below a stream's descriptor, or INVALID_HANDLE_VALUE.
static HANDLE handle_of(FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

// The 128-bit file ID and the 64-bit volume serial number where the file system has them (NTFS and
// ReFS on Windows 8 and later; ReFS IDs do not fit 64 bits), else the 64-bit file index. Whether a
// volume has them does not change, so two handles of one volume always give the same kind.
//
// Some network and virtual file systems give 0 for every file: such a file is known by its full
// path, case folded, so that two names of one path are one file and files of two paths are two.
// When not even the path can be had, the identity is one of its own, equal to no other.
static void identity_by_path(HANDLE handle, FileIdentity* identity) {
  static std::atomic<uint64_t> unique{0};
  wchar_t name[kFinalNameRoom];
  DWORD length = GetFinalPathNameByHandleW(handle, name, kFinalNameRoom, FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  // Two FNV-1a hashes of the folded path, with different starts, make the 128 bits.
  uint64_t low = 0xcbf29ce484222325ULL;
  uint64_t high = 0x84222325cbf29ce4ULL;
  if (length == 0 || length >= kFinalNameRoom) {
    low = ++unique;
    high = kUniqueIdentityMark;
  } else {
    for (DWORD i = 0; i < length; i++) {
      uint64_t unit = static_cast<uint64_t>(towupper(name[i]));
      low = (low ^ unit) * 0x100000001b3ULL;
      high = (high ^ unit) * 0x100000001b3ULL;
    }
  }
  identity->file = low;
  identity->file_high = high;
}

static int identity_of(HANDLE handle, FileIdentity* identity) {
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    uint64_t halves[2];
    static_assert(sizeof halves == sizeof id.FileId.Identifier, "a file ID is 128 bits");
    memcpy(halves, id.FileId.Identifier, sizeof halves);
    identity->device = id.VolumeSerialNumber;
    identity->file = halves[0];
    identity->file_high = halves[1];
    if (identity->file == 0 && identity->file_high == 0) identity_by_path(handle, identity);
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return fail_with_last_error();
  identity->device = info.dwVolumeSerialNumber;
  identity->file = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity->file_high = 0;
  if (identity->file == 0) identity_by_path(handle, identity);
  return 0;
}

int path_identity(const char* path, FileIdentity* identity) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  // No access asked, so nothing is read; FILE_FLAG_BACKUP_SEMANTICS lets folders open too.
  HANDLE handle =
      CreateFileW(system.text.c_str(), 0, kOpenSharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_on(system);
  int result = identity_of(handle, identity);
  int saved = errno;
  CloseHandle(handle);
  errno = saved;
  return result;
}

int path_status_identity(const char* path, FileStatus* status, FileIdentity* identity) {
  if (path_identity(path, identity) != 0) return -1;
  return path_status(path, status);
}

int stream_identity(FILE* stream, FileIdentity* identity) {
  HANDLE handle = handle_of(stream);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return identity_of(handle, identity);
}

bool still_named(FILE* stream, const char* path) {
  FileIdentity opened, named;
  return stream_identity(stream, &opened) == 0 && path_identity(path, &named) == 0 && same_file(opened, named);
}

// An OVERLAPPED that names a file offset. On a handle opened without FILE_FLAG_OVERLAPPED a call
// with it still completes before it returns, at that offset, but the system runs the calls on one
// such handle one at a time. Such a call also moves the handle's file pointer, which the stream's
// own reads, writes and SEEK_CUR positioning rely on: a stream used with read_at or write_at takes
// no other I/O until a seek_stream to SEEK_SET or SEEK_END.
static OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

static int64_t read_synchronous(HANDLE handle, uint64_t offset, void* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    DWORD want = static_cast<DWORD>(count - got < kLargestTransfer ? count - got : kLargestTransfer);
    OVERLAPPED at = at_offset(offset + got);
    DWORD read = 0;
    if (!ReadFile(handle, static_cast<char*>(bytes) + got, want, &read, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail_with_last_error();
    }
    if (read == 0) break;
    got += read;
  }
  return static_cast<int64_t>(got);
}

// The event that a thread waits on for its overlapped reads, closed when the thread ends.
struct ThreadEvent {
  HANDLE event = nullptr;
  ~ThreadEvent() {
    if (event != nullptr) CloseHandle(event);
  }
};

static HANDLE thread_event() {
  thread_local ThreadEvent holder;
  if (holder.event == nullptr) holder.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return holder.event;
}

// Reads through a handle opened for overlapped I/O: calls from several threads run at once.
static int64_t read_overlapped(HANDLE handle, uint64_t offset, void* bytes, size_t count) {
  HANDLE event = thread_event();
  if (event == nullptr) return fail_with_last_error();
  size_t got = 0;
  while (got < count) {
    DWORD want = static_cast<DWORD>(count - got < kLargestTransfer ? count - got : kLargestTransfer);
    OVERLAPPED at = at_offset(offset + got);
    at.hEvent = event;
    DWORD read = 0;
    if (!ReadFile(handle, static_cast<char*>(bytes) + got, want, nullptr, &at)) {
      DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      if (error != ERROR_IO_PENDING) return fail_with_last_error();
    }
    if (!GetOverlappedResult(handle, &at, &read, TRUE)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail_with_last_error();
    }
    if (read == 0) break;
    got += read;
  }
  return static_cast<int64_t>(got);
}

// A handle of its own for overlapped reads of a stream's file, closed with its last user.
struct OverlappedHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~OverlappedHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// What read_at knows of a stream's handle: the thread that read it first, and once a second thread
// reads it, a handle of its own opened with ReOpenFile for overlapped I/O and the identity of the
// file it reaches. A stream's handle is known by its value, which a later stream may take once
// the stream is closed: the identity, checked at each read, tells whether the file is still the
// one that handle reaches (a stream of the same file may read through it as well).
struct SharedReads {
  HANDLE stream_handle = INVALID_HANDLE_VALUE;
  DWORD first_thread = 0;
  bool reopened = false;  // tried once: overlapped is null when the system refused
  std::shared_ptr<OverlappedHandle> overlapped;
  FileIdentity identity;
};

// The streams read last. One dropped keeps its file open until no read uses its handle any more.
static const size_t kSharedReadsKept = 8;
static std::mutex shared_reads_lock;
static std::deque<SharedReads> shared_reads;

// The handle for overlapped reads of the stream's file, or null where reads are best made on the
// stream's own handle: one thread reads it, or the system cannot reopen it.
static std::shared_ptr<OverlappedHandle> overlapped_handle_of(HANDLE handle) {
  std::unique_lock<std::mutex> hold(shared_reads_lock);
  auto known = std::find_if(shared_reads.begin(), shared_reads.end(),
                            [handle](const SharedReads& reads) { return reads.stream_handle == handle; });
  if (known == shared_reads.end()) {
    if (shared_reads.size() == kSharedReadsKept) shared_reads.pop_front();
    SharedReads reads;
    reads.stream_handle = handle;
    reads.first_thread = GetCurrentThreadId();
    shared_reads.push_back(reads);
    return nullptr;
  }
  if (known->overlapped != nullptr) {
    std::shared_ptr<OverlappedHandle> overlapped = known->overlapped;
    FileIdentity expected = known->identity;
    hold.unlock();
    FileIdentity now;
    if (identity_of(handle, &now) == 0 && same_file(now, expected)) return overlapped;
    // The handle's value now names another file: start again from nothing.
    hold.lock();
    known = std::find_if(shared_reads.begin(), shared_reads.end(),
                         [handle](const SharedReads& reads) { return reads.stream_handle == handle; });
    if (known != shared_reads.end() && known->overlapped == overlapped) {
      known->overlapped.reset();
      known->reopened = false;
      known->first_thread = GetCurrentThreadId();
    }
    return nullptr;
  }
  if (known->reopened || known->first_thread == GetCurrentThreadId()) return nullptr;
  known->reopened = true;
  FileIdentity identity;
  if (identity_of(handle, &identity) != 0) return nullptr;
  HANDLE reopened = ReOpenFile(handle, GENERIC_READ, kOpenSharing, FILE_FLAG_OVERLAPPED);
  if (reopened == INVALID_HANDLE_VALUE) return nullptr;
  known->overlapped = std::make_shared<OverlappedHandle>();
  known->overlapped->handle = reopened;
  known->identity = identity;
  return known->overlapped;
}

int64_t read_at(FILE* stream, uint64_t offset, void* bytes, size_t count) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE handle = handle_of(stream);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  std::shared_ptr<OverlappedHandle> overlapped = overlapped_handle_of(handle);
  if (overlapped != nullptr) return read_overlapped(overlapped->handle, offset, bytes, count);
  return read_synchronous(handle, offset, bytes, count);
}

int write_at(FILE* stream, uint64_t offset, const void* bytes, size_t count) {
  HANDLE handle = handle_of(stream);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  size_t put = 0;
  while (put < count) {
    DWORD want = static_cast<DWORD>(count - put < kLargestTransfer ? count - put : kLargestTransfer);
    OVERLAPPED at = at_offset(offset + put);
    DWORD written = 0;
    if (!WriteFile(handle, static_cast<const char*>(bytes) + put, want, &written, &at)) return fail_with_last_error();
    if (written == 0) {
      errno = EIO;
      return -1;
    }
    put += written;
  }
  return 0;
}

int truncate_stream(FILE* stream, uint64_t length) {
  if (fflush(stream) != 0) return -1;
  HANDLE handle = handle_of(stream);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // Sets the end without moving the file pointer, as ftruncate leaves the position alone.
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) return fail_with_last_error();
  return 0;
}

int prepare_replacement(FILE* fresh, const char* path, FileIdentity* identity) {
  (void)fresh;
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  // The link itself is looked at, not what it names.
  HANDLE handle = CreateFileW(system.text.c_str(), 0, kOpenSharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD kept_apart = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  bool plain = GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & kept_apart) == 0 &&
               info.nNumberOfLinks == 1 && identity_of(handle, identity) == 0;
  CloseHandle(handle);
  return plain ? 0 : -1;
}

// FILE_RENAME_INFO as FileRenameInfoEx takes it: flags where FileRenameInfo has ReplaceIfExists.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD name_bytes;
  WCHAR name[1];
};
static const FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
static const DWORD kRenameReplaceIfExists = 0x1;
static const DWORD kRenamePosixSemantics = 0x2;

// The errors of a file system or a system that has no POSIX rename (FAT, exFAT, most shares,
// Windows before 10 1607): MoveFileExW does it there.
static bool no_posix_rename(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_LEVEL;
}

// Renames from over to with POSIX semantics: the old file's name goes at once even while other
// programs have it open with delete sharing, as on POSIX. The system's error code, or 0;
// ERROR_NOT_SUPPORTED where the file system has no such rename.
static DWORD rename_posix(const SystemPath& from, const SystemPath& to) {
  // The new name in full, prefixed: the rename takes it as it stands.
  std::wstring target = to.text;
  if (!has_long_prefix(target)) {
    std::wstring full;
    if (!full_path_of(target, &full)) return ERROR_INVALID_NAME;
    target = starts_with(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  }
  HANDLE handle = CreateFileW(from.text.c_str(), DELETE | SYNCHRONIZE, kOpenSharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<char> storage(sizeof(RenameInfoEx) + name_bytes);
  RenameInfoEx* info = reinterpret_cast<RenameInfoEx*>(storage.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(name_bytes);
  memcpy(info->name, target.c_str(), name_bytes + sizeof(wchar_t));
  DWORD error =
      code_of_call(SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(storage.size())));
  CloseHandle(handle);
  return error;
}

// Renames from over to once, with POSIX semantics where the file system has them, else by
// MoveFileExW. The system's error code, or 0.
static DWORD rename_once(const SystemPath& from, const SystemPath& to) {
  static std::atomic<bool> posix_refused{false};
  if (!posix_refused.load(std::memory_order_relaxed)) {
    DWORD error = rename_posix(from, to);
    if (!no_posix_rename(error)) return error;
    // Windows before 1607 refuses the class itself; a file system without it says the same
    // every time, and MoveFileExW is what it takes.
    if (error == ERROR_INVALID_LEVEL || error == ERROR_CALL_NOT_IMPLEMENTED) posix_refused.store(true);
  }
  return code_of_call(MoveFileExW(from.text.c_str(), to.text.c_str(), MOVEFILE_REPLACE_EXISTING));
}

// rename_once, waiting out another program's hold of either file.
static DWORD rename_over(const SystemPath& from, const SystemPath& to, const char* shown) {
  return retry_while_held([&] { return rename_once(from, to); }, to.text.c_str(), shown);
}

int replace_file(const char* from, const char* to) {
  SystemPath from_path;
  SystemPath to_path;
  if (!system_form(from, &from_path) || !system_form(to, &to_path)) return -1;
  DWORD error = rename_over(from_path, to_path, to);
  return error == 0 ? 0 : fail_with(error, to_path);
}

int replace_file_at_once(const char* from, const char* to) {
  SystemPath from_path;
  SystemPath to_path;
  if (!system_form(from, &from_path) || !system_form(to, &to_path)) return -1;
  DWORD error = rename_once(from_path, to_path);
  if (error == 0) return 0;
  if (!is_held_error(error, to_path.text.c_str())) return fail_with(error, to_path);
  errno = EBUSY;
  return -1;
}

int link_file(const char* existing, const char* name) {
  SystemPath existing_path, name_path;
  if (!system_form(existing, &existing_path) || !system_form(name, &name_path)) return -1;
  // A file another program holds without delete sharing could not be renamed over without a wait
  // (and its notice) on the calling worker, nor its second name removed: EBUSY, and no link.
  HANDLE probe = CreateFileW(existing_path.text.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
  } else if (is_held_error(GetLastError(), nullptr)) {
    errno = EBUSY;
    return -1;
  }
  // FAT32 and exFAT have no links: the call fails, and the caller replaces the old way.
  if (!CreateHardLinkW(name_path.text.c_str(), existing_path.text.c_str(), nullptr)) return fail_on(name_path);
  return 0;
}

int resolve_links(const char* path, std::string* target) {
  target->assign(path);
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  DWORD attributes = GetFileAttributesW(system.text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  // The name the system reaches through the link; a link whose target is missing stays as it is.
  HANDLE handle =
      CreateFileW(system.text.c_str(), 0, kOpenSharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  std::wstring final_name(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, &final_name[0], MAX_PATH, FILE_NAME_NORMALIZED);
  if (length >= MAX_PATH) {
    final_name.assign(length + 1, L'\0');
    length = GetFinalPathNameByHandleW(handle, &final_name[0], length + 1, FILE_NAME_NORMALIZED);
  }
  DWORD error = GetLastError();
  CloseHandle(handle);
  if (length == 0) {
    errno = errno_of(error);
    return -1;
  }
  final_name.resize(length);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, final_name.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return fail_with_last_error();
  target->assign(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, final_name.c_str(), -1, &(*target)[0], bytes, nullptr, nullptr);
  target->resize(static_cast<size_t>(bytes) - 1);
  return 0;
}

int check_may_write(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  DWORD attributes = GetFileAttributesW(system.text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return means_absent(GetLastError()) ? 0 : fail_on(system);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return -1;
  }
  HANDLE handle = CreateFileW(system.text.c_str(), GENERIC_WRITE, kOpenSharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A file open elsewhere without write sharing is no question of permission.
    if (GetLastError() == ERROR_SHARING_VIOLATION) return 0;
    return fail_on(system);
  }
  CloseHandle(handle);
  return 0;
}

int check_replaceable(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  DWORD attributes = GetFileAttributesW(system.text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return means_absent(GetLastError()) ? 0 : fail_on(system);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return -1;
  }
  // Replacing needs the right to delete the file, and nobody holding it open without delete
  // sharing (a game that has loaded the archive); a scanner's glance is waited out.
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = retry_while_held(
      [&] {
        handle = CreateFileW(system.text.c_str(), DELETE, kOpenSharing, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        return handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      },
      system.text.c_str(), path);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(error, system);
  CloseHandle(handle);
  return 0;
}

int keep_what_file_was(FILE*, const char*) { return 0; }

int replace_keeping(const char* from, const char* to, const char* aside, bool* kept) {
  *kept = false;
  SystemPath from_path, to_path, aside_path;
  if (!system_form(from, &from_path) || !system_form(to, &to_path) || !system_form(aside, &aside_path)) return -1;
  if (GetFileAttributesW(to_path.text.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!means_absent(GetLastError())) return fail_on(to_path);
    DWORD error = retry_while_held(
        [&] { return code_of_call(MoveFileExW(from_path.text.c_str(), to_path.text.c_str(), 0)); }, nullptr, to);
    return error == 0 ? 0 : fail_with(error, to_path);
  }
  if (GetFileAttributesW(aside_path.text.c_str()) != INVALID_FILE_ATTRIBUTES) {
    errno = EEXIST;
    return -1;
  }
  // ReplaceFileW opens the new file with no sharing, so a scanner that looks at it as soon as it
  // is closed makes the call fail for a moment, as does a program that has the old one open.
  DWORD error = retry_while_held(
      [&] {
        if (ReplaceFileW(to_path.text.c_str(), from_path.text.c_str(), aside_path.text.c_str(),
                         REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
          return static_cast<DWORD>(0);
        DWORD failed = GetLastError();
        switch (failed) {
          case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
            // The old file went to the aside name and the new one could not take its place: the
            // old one comes back before the next try.
            if (!MoveFileExW(aside_path.text.c_str(), to_path.text.c_str(), MOVEFILE_REPLACE_EXISTING)) return failed;
            return static_cast<DWORD>(ERROR_SHARING_VIOLATION);
          case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
          case ERROR_UNABLE_TO_REMOVE_REPLACED:
            // Both names are as they were: most often a hold of one of the two files.
            return static_cast<DWORD>(ERROR_SHARING_VIOLATION);
          default:
            return failed;
        }
      },
      to_path.text.c_str(), to);
  if (error != 0) {
    // The old file goes back to its name if a failed try left it aside.
    if (GetFileAttributesW(to_path.text.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetFileAttributesW(aside_path.text.c_str()) != INVALID_FILE_ATTRIBUTES)
      rename_over(aside_path, to_path, to);
    return fail_with(error, to_path);
  }
  *kept = true;
  return 0;
}

int restore_replaced(const char* aside, const char* to, bool kept) {
  SystemPath to_path, aside_path;
  if (!system_form(to, &to_path) || !system_form(aside, &aside_path)) return -1;
  DWORD error = 0;
  if (!kept)
    error = retry_while_held([&] { return code_of_call(DeleteFileW(to_path.text.c_str())); }, to_path.text.c_str(), to);
  else
    error = rename_over(aside_path, to_path, to);
  return error == 0 ? 0 : fail_with(error, to_path);
}

int sync_stream(FILE* stream) {
  if (fflush(stream) != 0) return -1;
  HANDLE handle = handle_of(stream);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (!FlushFileBuffers(handle)) return fail_with_last_error();
  return 0;
}

// Windows has no call that starts writeback without waiting for it: FlushFileBuffers at the end does it all.
void start_writeback(FILE*, uint64_t, uint64_t) {}

// NTFS logs a rename at once but writes its log lazily: flushing the folder (opened with backup
// semantics, the way a folder opens) writes the log up to the rename. File systems that cannot
// flush a folder (FAT, shares) fail here, and the caller goes on.
int sync_folder(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  HANDLE handle = CreateFileW(system.text.c_str(), GENERIC_READ | GENERIC_WRITE, kOpenSharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_on(system);
  DWORD error = code_of_call(FlushFileBuffers(handle));
  CloseHandle(handle);
  return error == 0 ? 0 : fail_with(error, system);
}

// How often a build looks again for a lock that it may not open.
static const DWORD kLockPollPause = 200;

int lock_folder(const char* path, bool wait) {
  // A mutex named after the folder's identity, whatever name reaches it; the system lets go of
  // it when the process ends, however it ends. It is never closed before.
  FileIdentity folder;
  if (path_identity(path, &folder) != 0) return -1;
  wchar_t name[64];
  _snwprintf(name, sizeof name / sizeof name[0], L"Local\\vorlix-build-%016llx-%016llx",
             static_cast<unsigned long long>(folder.device), static_cast<unsigned long long>(folder.file));
  name[sizeof name / sizeof name[0] - 1] = L'\0';
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  // Another user's build, or an elevated one, made a mutex that this process may not open: it is
  // held as long as that build runs, and gone with it.
  while (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    if (!wait) {
      errno = EWOULDBLOCK;
      return -1;
    }
    Sleep(kLockPollPause);
    mutex = CreateMutexW(nullptr, FALSE, name);
  }
  if (mutex == nullptr) return fail_with_last_error();
  DWORD waited = WaitForSingleObject(mutex, wait ? INFINITE : 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return 0;
  CloseHandle(mutex);
  if (waited == WAIT_TIMEOUT) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return fail_with_last_error();
}

// True when a standard descriptor has no handle that works: closed, or never given one (a process
// started without standard handles gets descriptors marked open over an invalid handle).
static bool standard_descriptor_closed(int fd) {
  intptr_t handle = _get_osfhandle(fd);
  if (handle == -1 || handle == -2 || handle == 0) return true;
  SetLastError(NO_ERROR);
  return GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (!standard_descriptor_closed(fd)) continue;
    int opened = _wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    // _dup2 also makes the new handle the process's standard handle.
    if (opened < 0 || (opened != fd && _dup2(opened, fd) != 0)) _exit(1);
    if (opened != fd) _close(opened);
  }
}

static UINT console_output_code_page = 0;
static volatile bool console_code_page_changed = false;

static void restore_console() {
  if (console_code_page_changed) SetConsoleOutputCP(console_output_code_page);
}

bool prepare_system_name(const char* path, std::string* prepared) {
  SystemPath system;
  if (!system_form(path, &system)) return false;
  prepared->assign(reinterpret_cast<const char*>(system.text.c_str()), (system.text.size() + 1) * sizeof(wchar_t));
  return true;
}

// The prepared name as the wide calls take it: its bytes are a UTF-16 text with its terminator.
static const wchar_t* prepared_text(const std::string& prepared) {
  return reinterpret_cast<const wchar_t*>(prepared.data());
}

int remove_prepared_file(const std::string& prepared) {
  if (!DeleteFileW(prepared_text(prepared))) return fail_with_last_error();
  return 0;
}

int remove_prepared_folder(const std::string& prepared) {
  if (!RemoveDirectoryW(prepared_text(prepared))) return fail_with_last_error();
  return 0;
}

int rename_prepared(const std::string& from, const std::string& to) {
  if (!MoveFileExW(prepared_text(from), prepared_text(to), MOVEFILE_REPLACE_EXISTING)) return fail_with_last_error();
  return 0;
}

// The console handler runs on a thread of its own: no thread needs to keep it off.
void hold_interrupts() {}
void release_interrupts() {}

static void (*volatile interrupt_handler)() = nullptr;
// Set once, by the first console event or by the normal end of the process, whichever comes
// first: the other then only waits for the end that the first brings.
static volatile LONG console_events_taken = 0;
static bool console_handler_installed = false;
// How long the normal end of the process leaves a console event's handler to end it.
static const DWORD kHandlerGrace = 2000;

// Runs on a thread of its own that the system starts for the event. Other threads go on meanwhile,
// so the handler may wait for a lock they hold. TerminateProcess ends the process as _exit does on
// POSIX: no library cleanup that could wait for a worker stopped in the middle of its work. Before
// any handler is registered an event ends the process all the same, with 1 and the console's code
// page as it was.
static BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (InterlockedExchange(&console_events_taken, 1) != 0) {
    // The process is ending already; the system ends a closing console's process itself.
    Sleep(INFINITE);
  }
  void (*handler)() = interrupt_handler;
  if (handler != nullptr) handler();
  restore_console();
  TerminateProcess(GetCurrentProcess(), 1);
  return TRUE;
}

// At the normal end of the process, before the destructors of the run's registry: from here an
// event ends nothing. One being handled is given the time to end the process itself, which it
// does at once unless this end claimed the run first (it then waits for this end, and this end
// goes on after the grace).
static void switch_off_console_events() {
  if (InterlockedExchange(&console_events_taken, 1) != 0) Sleep(kHandlerGrace);
}

static void install_console_handler() {
  if (console_handler_installed) return;
  console_handler_installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  if (console_handler_installed) atexit(switch_off_console_events);
}

// A closed pipe fails the write (ERROR_NO_DATA) and raises nothing: the write's own error ends the run.
bool broken_pipe_met() { return false; }

void end_by_broken_pipe() { _exit(1); }

void on_interrupt(void (*handler)()) {
  interrupt_handler = handler;
  install_console_handler();
}

bool try_hold_stream(FILE*) { return false; }

// A file open in this process cannot be removed by another (it is open without delete sharing):
// the stream holds it while it is open.
int hold_open_file(FILE*) { return -1; }
void release_hold(int) {}
int hold_named_file(const char*) { return -1; }
int hold_file_in_being(const char*) { return -1; }

int remove_unless_held(const char* path) {
  if (remove_file(path) == 0) return 0;
  return errno == EACCES || errno == EBUSY ? 1 : -1;
}

bool file_is_held(const char*) { return false; }

int make_folder(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  if (!CreateDirectoryW(system.text.c_str(), nullptr)) return fail_on(system);
  return 0;
}

int remove_file(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  DWORD error =
      retry_while_held([&] { return code_of_call(DeleteFileW(system.text.c_str())); }, system.text.c_str(), path);
  return error == 0 ? 0 : fail_with(error, system);
}

int remove_folder(const char* path) {
  SystemPath system;
  if (!system_form(path, &system)) return -1;
  // A folder shows no hold by its attributes: only a sharing violation is waited for.
  DWORD error = retry_while_held([&] { return code_of_call(RemoveDirectoryW(system.text.c_str())); }, nullptr, path);
  return error == 0 ? 0 : fail_with(error, system);
}

// The full form of a resolved path without its prefix, when the prefix can be taken off: the base
// is kept in that form, so that the relative paths joined to it are normalised.
static bool unprefixed_full(const SystemPath& resolved, std::wstring* full) {
  const std::wstring& text = resolved.text;
  if (starts_with(text, L"\\\\?\\UNC\\")) {
    *full = L"\\\\" + text.substr(8);
    return true;
  }
  if (starts_with(text, L"\\\\?\\") || starts_with(text, L"\\??\\")) {
    if (resolved.device || starts_with(text.substr(4), L"Volume{") || starts_with(text.substr(4), L"GLOBALROOT\\"))
      return false;
    *full = text.substr(4);
    return true;
  }
  return full_path_of(text, full);
}

// A folder whose full path fits becomes the process's working folder. A longer one cannot (the
// process's folder stops at MAX_PATH): it becomes the base that this layer resolves every relative
// path against, and the process's own folder stays where it was.
int change_folder(const char* path) {
  std::wstring wide;
  SystemPath resolved;
  if (!to_wide(path, &wide) || !system_path(wide, *working_base, &resolved)) return -1;
  std::wstring full;
  if (!unprefixed_full(resolved, &full)) {
    // A volume or device path: the system decides.
    if (!SetCurrentDirectoryW(resolved.text.c_str())) return fail_on(resolved);
    working_base->clear();
    return 0;
  }
  if (full.size() >= kLongPathFrom) {
    DWORD attributes = GetFileAttributesW(resolved.text.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail_on(resolved);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      errno = ENOTDIR;
      return -1;
    }
    *working_base = full;
    return 0;
  }
  // In full: a relative path was resolved against the base, not the process's folder.
  if (!SetCurrentDirectoryW(full.c_str())) return fail_on(resolved);
  working_base->clear();
  return 0;
}

// Absolute already: a drive and a separator, a share, or a prefixed path. Anything else is resolved
// as the calls would resolve it, against the layer's base or the process's folder.
int absolute_path(const char* path, char* out, size_t room) {
  std::wstring wide;
  if (!to_wide(path, &wide)) return -1;
  bool absolute = has_long_prefix(wide) || (wide.size() >= 2 && is_separator(wide[0]) && is_separator(wide[1])) ||
                  (wide.size() >= 3 && is_drive_letter(wide[0]) && wide[1] == L':' && is_separator(wide[2]));
  size_t length = strlen(path);
  if (absolute) {
    if (length + 1 > room) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(out, path, length + 1);
    return 0;
  }
  std::wstring full;
  bool base_used = false;
  if (!full_form(wide, *working_base, &full, &base_used)) return -1;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, full.c_str(), -1, out, static_cast<int>(room > INT_MAX ? INT_MAX : room),
                                  nullptr, nullptr);
  if (bytes <= 0) {
    errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EILSEQ;
    return -1;
  }
  return 0;
}

// Room for the working folder made absolute.
static const size_t kFolderNameRoom = 8192;

std::string working_folder_name() {
  std::string start(kFolderNameRoom, '\0');
  if (absolute_path(".", &start[0], start.size()) != 0) return ".";
  start.resize(strlen(start.c_str()));
  // "C:\mods\." names C:\mods; a drive's root keeps its separator.
  size_t length = start.size();
  if (length >= 2 && start[length - 1] == '.' && start[length - 2] == '\\') start.resize(--length);
  if (length >= 2 && start[length - 1] == '\\' && start[length - 2] != ':') start.resize(--length);
  return start;
}

void prepare_process() {
  console_output_code_page = GetConsoleOutputCP();
  if (console_output_code_page != 0 && console_output_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    console_code_page_changed = true;
    atexit(restore_console);
  }
  // From the start: a Ctrl-C while listing, testing or waiting for a lock ends with 1 and gives
  // the console its code page back, as one during the work does.
  install_console_handler();
}

void mend_path_argument(char* argument) {
  size_t length = strlen(argument);
  if (length > 0 && argument[length - 1] == '"') argument[length - 1] = '\\';
}

std::string host_example_path(const std::string& generic) {
  std::string path = generic;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool environment_value(const char* name, std::string* value) {
  const char* text = getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

// A handle of the console itself: a redirected stream, or the null device put in place of a
// closed one, is a file, a pipe or a device that has no console mode.
static bool is_console(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
         GetConsoleMode(handle, &mode);
}

bool console_closes_at_exit() {
  if (!is_console(STD_INPUT_HANDLE) || !is_console(STD_OUTPUT_HANDLE)) return false;
  // A prompt or script that started the process shares its console: two processes or more.
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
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

bool is_stream_name(const char* component, size_t length) { return memchr(component, ':', length) != nullptr; }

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

// The C runtime's own lock stays: not every one that the tool may run with has a read without it.
size_t read_stream_unlocked(FILE* stream, void* bytes, size_t count) { return fread(bytes, 1, count, stream); }

struct FolderEnumeration {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  char name[kEntryNameRoom];  // data.cFileName in UTF-8
  std::wstring folder;        // the folder in the form the wide calls take
};

// Reparse tags of WSL's links, sockets and devices: Windows cannot open them as files.
static const DWORD kWslTags[] = {0xA000001D, 0x80000023, 0x80000024, 0x80000025, 0x80000026};

// True when FindFirstFileExW is there to be called: the NT family, asked once per run.
static bool decide_find_first_ex() {
  OSVERSIONINFOW version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  return GetVersionExW(&version) && version.dwPlatformId >= kFirstNtPlatform;
}

static bool use_find_first_ex() {
  static const bool decided = decide_find_first_ex();
  return decided;
}

// A folder carries FILE_ATTRIBUTE_DIRECTORY. A junction or a symbolic link to a folder carries a
// reparse point whose tag stands for another name; it is reported and never followed. Other
// reparse points on folders (cloud placeholders, for one) hold their own entries and are walked.
//
// A link to a file is what it names: a file, or, when that is missing or no file of a disk (a
// broken link), something that is never read, as on POSIX. WSL's links, sockets and devices are
// never read either.
static EntryKind kind_of(const WIN32_FIND_DATAW& data, const std::wstring& folder) {
  bool is_reparse_point = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (!is_reparse_point) return EntryKind::file;
    for (DWORD tag : kWslTags)
      if (data.dwReserved0 == tag) return EntryKind::other;
    if (!IsReparseTagNameSurrogate(data.dwReserved0)) return EntryKind::file;
    SystemPath target;
    target.text = joined(folder, data.cFileName);
    Look look;
    if (look_at(target, &look) != 0 || !look.disk) return EntryKind::other;
    return (look.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder_link : EntryKind::file;
  }
  if (is_reparse_point && IsReparseTagNameSurrogate(data.dwReserved0)) return EntryKind::folder_link;
  return EntryKind::folder;
}

// Delivers the entry in data, its name in UTF-8 (an unpaired surrogate becomes U+FFFD).
static void deliver(FolderEnumeration* enumeration, FolderEntry* entry) {
  int written = WideCharToMultiByte(CP_UTF8, 0, enumeration->data.cFileName, -1, enumeration->name,
                                    static_cast<int>(sizeof enumeration->name), nullptr, nullptr);
  if (written <= 0) enumeration->name[0] = '\0';
  entry->name = enumeration->name;
  entry->kind = kind_of(enumeration->data, enumeration->folder);
}

// Why a folder could not be listed, as POSIX says it: 0 when the pattern found nothing in a folder
// that is there (a drive's empty root, which has not even "." and ".."), ENOTDIR when the path names
// a file, ENOTDIR or ENOENT after "path not found" as for the other calls.
static int folder_failure(const char* path, DWORD error) {
  SystemPath folder;
  std::wstring wide;
  if (!to_wide(path, &wide) || !system_path(wide, *working_base, &folder)) return errno_of(error);
  DWORD attributes = GetFileAttributesW(folder.text.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
    if (error == ERROR_FILE_NOT_FOUND) return 0;
    return errno_of(error);
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
    return absent_errno(GetLastError(), folder);
  return errno_of(error);
}

FolderEnumeration* folder_begin(const char* path, FolderEntry* entry) {
  std::wstring pattern;
  if (!to_wide(path, &pattern)) return nullptr;
  pattern += kEveryEntryPattern;
  SystemPath system;
  if (!system_path(pattern, *working_base, &system)) return nullptr;
  FolderEnumeration* enumeration = new FolderEnumeration;
  enumeration->folder = system.text.substr(0, system.text.size() - (sizeof kEveryEntryPattern / sizeof(wchar_t) - 1));
  if (use_find_first_ex())
    enumeration->handle = FindFirstFileExW(system.text.c_str(), FindExInfoStandard, &enumeration->data,
                                           FindExSearchNameMatch, nullptr, 0);
  else
    enumeration->handle = FindFirstFileW(system.text.c_str(), &enumeration->data);
  if (enumeration->handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    delete enumeration;
    errno = folder_failure(path, error);
    return nullptr;
  }
  deliver(enumeration, entry);
  return enumeration;
}

bool folder_next(FolderEnumeration* enumeration, FolderEntry* entry) {
  if (!FindNextFileW(enumeration->handle, &enumeration->data)) {
    DWORD error = GetLastError();
    errno = error == ERROR_NO_MORE_FILES ? 0 : errno_of(error);
    return false;
  }
  deliver(enumeration, entry);
  return true;
}

void folder_end(FolderEnumeration* enumeration) {
  int saved = errno;
  FindClose(enumeration->handle);
  delete enumeration;
  errno = saved;
}

// The conversion calls count in int; a larger room is as good as INT_MAX for a zero-terminated text.
static int room_as_int(size_t room) { return room > INT_MAX ? INT_MAX : static_cast<int>(room); }

size_t utf16_to_utf8(const uint16_t* units, char* out, size_t room) {
  // A room of 0 would ask the call for the size needed instead of converting.
  if (room == 0) return 0;
  // With no flags an unpaired surrogate becomes U+FFFD.
  int written = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(units), -1, out, room_as_int(room),
                                    nullptr, nullptr);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

size_t utf8_to_utf16(const char* text, uint16_t* out, size_t room) {
  if (room == 0) return 0;
  int written =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, reinterpret_cast<wchar_t*>(out), room_as_int(room));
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

FILE* divert_standard_output() {
  fflush(stdout);
  int data = _dup(_fileno(stdout));
  if (data < 0) return nullptr;
  // The data goes out as it is: no CR before each LF.
  _setmode(data, _O_BINARY);
  FILE* stream = _fdopen(data, "wb");
  if (stream == nullptr) {
    _close(data);
    return nullptr;
  }
  if (_dup2(_fileno(stderr), _fileno(stdout)) < 0) {
    int error = errno;
    fclose(stream);
    errno = error;
    return nullptr;
  }
  return stream;
}
