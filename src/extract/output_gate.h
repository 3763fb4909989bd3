// The output gate: the -f filter, the listing line, the refusal of names that lead outside the
// output folder, the overwrite question, folder creation and the opening of each output file.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/temporaries.h"
#include "format/archive_format.h"

#include "format/selection.h"

// What the gate decides of a member before it prints, asks or creates anything.
enum class GateVerdict {
  filtered,  // the -f pattern rejects it: no line, no file
  listed,    // a listing line and no file (list only, or a name that leads outside)
  written,   // a listing line and, unless the user refuses to overwrite, a file
};
// The verdict on a name under the selection; with list_only nothing is written.
GateVerdict gate_verdict(const Selection& selection, bool list_only, const char* name);

// The listing line of a member.
void format_listing_line(char* line, size_t room, uint32_t offset, uint32_t size, const char* name);

// Room for a listing line: the offset, the size, a name and the line break.
const size_t kListingLineRoom = 32 + 3 * 256;

// True when a stored name is absolute (leading separator or drive letter), has a ".." component,
// or has a component that the host takes for a device (CON, NUL.txt and the like on Windows).
bool name_leads_outside(const char* name);

// Turns a stored name (backslashes and slashes between components) into a host path.
void stored_name_to_host_path(const char* name, char* path, size_t room);

// Folders of a path, by the lengths of their prefixes.
using FolderMarks = std::bitset<kNameUtf8Room>;

// Creates the folders that a host path names before its last component, outermost first, passing
// over failures. The lengths of the path's prefixes that this call made are appended to made when
// given. Returns the first failure's errno other than EEXIST, or 0.
// With registered, each folder is registered as made by the run as it is made (removed if the run
// ends badly, an interrupt included). A folder made whose registration cannot have memory stays
// (another thread may have made a file in it already) and is marked in unregistered, for
// register_folders; the result is then ENOMEM.
int make_parent_folders(char* path, std::vector<uint16_t>* made, bool registered = false,
                        FolderMarks* unregistered = nullptr);

// Registers the folders of the path marked as made and not registered.
void register_folders(const std::string& path, FolderMarks* marked);

// Creates the file at a host path exclusively, making the folders on its path when they are
// missing: null with *error set when anything stands there already (EEXIST) or the file cannot be
// made (then the reason a folder on its path could not be made, when that is the cause).
// With registered, the file and the folders are registered as the run's as they are made, in steps
// that no interrupt splits; *error EINTR: the run is ending, nothing more may be made.
// handle, when given, receives the file's registration.
FILE* create_entry_file(char* path, std::vector<uint16_t>* made, int* error, bool registered = false,
                        FolderMarks* unregistered = nullptr, TemporaryHandle* handle = nullptr);

// Opens the output file of a member to be written as one processor does it: a regular file that is
// there is replaced only after the overwrite question, one of the keep files (the archive being
// read) and anything that is no regular file or folder are left as they are with an alert (through
// the report sink), and a
// new file gets the folders on its path. Null when nothing is to be written, with *failure set
// when the file cannot be opened or made.
struct Failure;
struct FileIdentity;
struct OverwritePolicy;
struct ReportSink;
// With registered, the file opened (emptied or made) is registered as the run's in the same step.
// The question, when it is asked, goes by the run's policy. With beside, an existing file that a
// rename can replace keeping what writing into it keeps is not emptied: the new file is made beside
// it (see create_replacement) and *beside names it.
FILE* open_output(const char* name, char* path, const FileIdentity* keep, int keep_count, OverwritePolicy& overwrite,
                  const ReportSink& report, Failure* failure, bool registered = false, std::string* beside = nullptr);

// Creates, registered as the run's, a new file beside the regular file at path, to be renamed over
// it once written: when the rename keeps what writing into that file would (it is no link, has one
// name and this process's owner and group, and is none of the keep files). *beside names the new
// file, handle (when given) its registration. Null otherwise, errno EINTR when the run is ending,
// and the file is then to be settled the one-processor way.
FILE* create_replacement(const char* path, const FileIdentity* keep, int keep_count, std::string* beside,
                         TemporaryHandle* handle = nullptr);
