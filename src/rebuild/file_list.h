// The folder scanner and the file list it fills for a pair build.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The walk's path buffer holds this many bytes, its terminator included.
const size_t kPathBufferSize = 4096;

// The append-only list of the files a walk found, as host paths relative to the walk's start.
struct FileList {
  char** paths = nullptr;  // each entry owns its copy
  int capacity = 0;        // grows by kFileListGrowth entries
  int count = 0;
};
const int kFileListGrowth = 1024;

// Walks the folder whose path is in path (kPathBufferSize bytes; "." at the top) depth first, in
// the order the enumeration delivers, appending every file below it to the file list; returns 0
// with the buffer holding the folder's path again. A link to a folder is not followed, an entry
// that is neither file nor folder is not read, and a file that is one of the files set by
// set_scan_left_out is not stored: each is named in an alert and left out. A folder that cannot be
// listed, or whose listing breaks off, keeps what it delivered and is named in an alert with the
// system's reason. A path that would not fit the buffer ends the run.
int scan_folder(char* path);

// The files every later walk leaves out whatever name reaches them (the outputs of the build
// being made, which must never become members of themselves); replaces the earlier set.
void set_scan_left_out(const FileIdentity* identities, int count);

// Appends a copy of the path to the file list; ends the run when memory runs out.
void file_list_add(const char* path);

// The list's entries in the order they were added, and their count.
char** file_list_get(int* count);

// The stored form of a recorded path: backslashes between its components, whatever the host uses.
void host_path_to_stored_name(const char* path, char* name, size_t room);
