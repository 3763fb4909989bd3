// The form in which the Windows platform layer hands paths to the wide calls. Included only by
// platform_win32.cpp, which implements it, and by its tests.
#pragma once

#include <cstddef>
#include <string>

// Full paths of this many UTF-16 units or more take the \\?\ prefix: an unprefixed path stops at
// MAX_PATH (260 with the terminator) and a folder to be created 12 units earlier, for an 8.3 name.
const size_t kLongPathFrom = 248;

struct SystemPath {
  std::wstring text;    // what the wide calls are given
  bool device = false;  // the system takes the path for a device (NUL, COM1, \\.\pipe\...)
};

// Turns a path into the form the wide calls take. A relative, rooted ("\x") or same-drive
// relative ("C:x") path is resolved against base, a full path without prefix; an empty base stands
// for the process's working folder. The system's own normalisation makes the path full (separators,
// "." and "..", the dots and blanks that Windows drops at the end of names, device names), so a long
// path names what a short one would. A full path shorter than kLongPathFrom is given as it came when
// base was not needed, else in full; a longer one in full after \\?\ (\\?\UNC\ for a share). A path
// that carries \\?\ or \??\ already is taken as it is. False with errno set when the system cannot
// make the path full.
bool system_path(const std::wstring& path, const std::wstring& base, SystemPath* out);
