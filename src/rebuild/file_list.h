// The folder scanner: the files below a folder, as a pair build collects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/report_sink.h"
#include "platform/platform.h"

// The walk's path buffer holds this many bytes, its terminator included.
const size_t kPathBufferSize = 4096;

// Walks the folder top ("." for the working directory; a path below it starts "./") depth first,
// in the order the enumeration delivers, and returns every file below it as a host path relative to
// the working directory, in walk order. A link to a folder is not followed, an entry that is
// neither file nor folder is not read, and a file that is one of left_out (whatever name reaches
// it: the outputs of the build being made, which must never become members of themselves) is not
// stored: each is named in an alert (on standard output) and left out. A folder that cannot be listed, or whose listing
// breaks off, keeps what it delivered and is named in an alert with the system's reason. A path
// that would not fit the buffer stops the walk (scan_folder_each returns its refusal).
std::vector<std::string> scan_folder(const char* top, const std::vector<FileIdentity>& left_out);

// Told of each file as the walk finds it, in walk order: its host path relative to the working
// directory and its size (0 when its status cannot be had).
using ScanFound = std::function<void(const std::string& path, uint64_t size)>;

// Walks as scan_folder does, its alerts through the report sink, telling found of each file as it is
// met, so that work on the first files can begin while the walk goes on. Returns the files found,
// or the refusal of a path too long.
DriverResult scan_folder_each(const char* top, const std::vector<FileIdentity>& left_out, const ReportSink& report,
                              const ScanFound& found);

// The stored form of a recorded path: backslashes between its components, whatever the host uses.
void host_path_to_stored_name(const char* path, char* name, size_t room);
