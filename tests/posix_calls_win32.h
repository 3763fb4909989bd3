// The few POSIX calls that the unit tests make to set up their folders, for the Windows build of the
// tests, which includes this header in every test source (cmake/windows.cmake). Windows has no FIFOs
// and ordinary users make no symbolic links, so those calls fail and the tests that need them skip.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <errno.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

inline int symlink(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}

inline int mkfifo(const char*, unsigned) {
  errno = ENOSYS;
  return -1;
}

// Without links, the status of a name is the status of what it names.
inline int lstat(const char* path, struct stat* status) { return stat(path, status); }

// The folder's permissions are those of its parent on Windows.
inline int mkdir(const char* path, unsigned) { return _mkdir(path); }
#endif
