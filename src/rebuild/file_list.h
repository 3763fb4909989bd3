// The folder scanner: the files below a folder, as a pair build collects them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

// The walk's path buffer holds this many bytes, its terminator included.
const size_t kPathBufferSize = 4096;

// Walks the folder top ("." for the working directory; a path below it starts "./") depth first,
// in the order the enumeration delivers, and returns every file below it as a host path relative to
// the working directory, in walk order. A link to a folder is not followed, an entry that is
// neither file nor folder is not read, and a file that is one of left_out (whatever name reaches
// it: the outputs of the build being made, which must never become members of themselves) is not
// stored: each is named in an alert and left out. A folder that cannot be listed, or whose listing
// breaks off, keeps what it delivered and is named in an alert with the system's reason. A path
// that would not fit the buffer ends the run.
std::vector<std::string> scan_folder(const char* top, const std::vector<FileIdentity>& left_out);

// The stored form of a recorded path: backslashes between its components, whatever the host uses.
void host_path_to_stored_name(const char* path, char* name, size_t room);
