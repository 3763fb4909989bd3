// What the Windows platform layer does about files that another program holds for a moment (an
// antivirus scanner, the search indexer, a preview, the game), and how it words the system's
// errors. Included only by platform_win32.cpp, which implements it, and by its tests.
#pragma once

#include <windows.h>

#include <functional>

// How long a call that another program's hold stops is tried again, in milliseconds, and what a
// wait does: tests shorten it and catch the notice.
struct HeldWait {
  DWORD budget;                       // tries stop once this much time has passed
  void (*notice)(const char* shown);  // once per wait, before its first pause: names the file
  void (*pause)(DWORD milliseconds);  // between two tries
};
extern HeldWait held_wait;

// True when error says that another program holds the file at path (UTF-16, in the form the wide
// calls take): a sharing or lock violation, a file mapped into memory, or access denied to a file
// that is there, is no folder and is not read-only (a rename over a file open elsewhere, a file
// being deleted). path may be null: access denied is then never a hold.
bool is_held_error(DWORD error, const wchar_t* path);

// Runs attempt, which returns the system's error code (0 on success), again while its error is a
// hold of the file at path and the budget lasts; shown is the file's name in the notice. Returns
// the last attempt's code.
DWORD retry_while_held(const std::function<DWORD()>& attempt, const wchar_t* path, const char* shown);

// The errno value that this layer sets for a system error code: one of the C library's where one
// says it, else the code carried above kSystemCodeErrno, so that its text is the system's own.
int errno_of(DWORD error);
const int kSystemCodeErrno = 0x10000;
