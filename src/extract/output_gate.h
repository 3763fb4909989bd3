// The output gate: the -f filter, the listing line, the refusal of names that lead outside the
// output folder, the overwrite question, folder creation and the opening of each output file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Shows one member to the gate: lists it and returns its output file opened for writing, or null
// when the member is not to be written (filtered, list only, leads outside, refused overwrite).
// A failed open ends the run.
FILE* create_output(const char* name, uint32_t offset, uint32_t size);

// 0 when the name matches the wildcard pattern (? one byte, * any run, ASCII letters without regard
// to case, / and \ each either separator, one restart point), -1 when it does not. With no pattern
// every name matches.
int wildcard_match(const char* name, const char* pattern);

// What the gate decides of a member before it prints, asks or creates anything.
enum class GateVerdict {
  filtered,  // the -f pattern rejects it: no line, no file
  listed,    // a listing line and no file (list only, or a name that leads outside)
  written,   // a listing line and, unless the user refuses to overwrite, a file
};
GateVerdict gate_verdict(const char* name);

// The listing line of a member, as create_output prints it.
void format_listing_line(char* line, size_t room, uint32_t offset, uint32_t size, const char* name);

// Room for a listing line: the offset, the size, a name and the line break.
const size_t kListingLineRoom = 32 + 3 * 256;

// Creates the folders on the host path and opens the file for writing, or ends the run. known_absent:
// the caller has just found nothing at path.
FILE* open_output(char* path, bool known_absent = false);

// Forgets the folders make_parent_dirs has seen made, after folders were removed.
void forget_known_folders();

// True when a stored name is absolute (leading separator or drive letter), has a ".." component,
// or has a component that the host takes for a device (CON, NUL.txt and the like on Windows).
bool name_leads_outside(const char* name);

// Turns a stored name (backslashes and slashes between components) into a host path.
void stored_name_to_host_path(const char* name, char* path, size_t room);

// Creates the folders that a host path names before its last component, outermost first,
// ignoring failures (a folder that failed shows up when the file is opened).
// When made is given, the folders this call created are appended to it, outermost first. Folders
// made or found before in the run are not asked for again.
// known_absent: the caller has just found that nothing stands at path, which is not looked at again.
void make_parent_dirs(char* path, std::vector<std::string>* made = nullptr, bool known_absent = false);
