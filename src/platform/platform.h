// The platform layer: every call the tool makes into the operating system beyond standard C stdio.
// platform_posix.cpp and platform_win32.cpp implement it; nothing else includes a platform header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The separator the host puts between path components.
extern const char kHostSeparator;

struct FileStatus {
  uint64_t size = 0;       // bytes in the file
  bool is_folder = false;  // a folder rather than a file
};

// Status of a path, following links; 0 on success, -1 with errno set when it does not exist.
int path_status(const char* path, FileStatus* status);

// Status of an open stream; 0 on success, -1 with errno set.
int stream_status(FILE* stream, FileStatus* status);

// Opens a file by name as fopen does (on Windows the system drops dots at the end of a name).
FILE* open_stream(const char* path, const char* mode);

// Told of every stream that open_stream and create_new_file open (mode "w+bx" for a file created
// new), on the thread that opened it: what a harness that runs the tool many times in one process
// watches (where a run writes, what it left open). The tool itself sets none.
extern void (*stream_opened_hook)(const char* path, const char* mode, FILE* stream);

// Creates a new file for binary writing (and reading: "w+b") in one step that also looks: null with errno EEXIST when
// anything at all stands at the path already (a file, a folder, a link, a FIFO), which is then
// never opened.
FILE* create_new_file(const char* path);

// What stands at a path, following links, told without opening it.
enum class PathKind {
  absent,   // nothing: errno ENOENT (or ENOTDIR, a file where a folder would be)
  file,     // a regular file
  folder,   // a folder
  other,    // a FIFO, socket or device: never opened by the tool
  unknown,  // the look failed for another reason, errno set (no access, name too long)
};
PathKind path_kind(const char* path);

// True when the path itself is a symbolic link (on Windows any reparse point: a link or a
// junction), not followed: a name through which another folder is reached.
bool path_is_link(const char* path);

// The identity of a file whatever name reaches it (device and inode; on Windows the volume's serial
// number and the file ID, 128 bits where the file system has them, as ReFS does), so that two paths,
// links or case variants of one file compare equal.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t file_high = 0;  // the upper half of a 128-bit file ID; 0 elsewhere
};
// A file number of 0 is unknown (some network and virtual file systems give 0 for every file, and
// a failed query leaves it): an unknown identity is the same as no other.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return (a.file != 0 || a.file_high != 0) && a.device == b.device && a.file == b.file && a.file_high == b.file_high;
}
// 0 on success, -1 with errno set.
int path_identity(const char* path, FileIdentity* identity);
int stream_identity(FILE* stream, FileIdentity* identity);
// True while path names the open file of stream: on POSIX one look at the open file, whose only
// name is path (a file that has lost it has none left).
bool still_named(FILE* stream, const char* path);
// The status and the identity of a path in one look where the host has one (a stat on POSIX),
// following links; 0 on success, -1 with errno set.
int path_status_identity(const char* path, FileStatus* status, FileIdentity* identity);

// Reads count bytes at offset past the stream's buffer, so that several threads can read one open
// file at once. Returns the bytes read (fewer only at the end of the file), or -1 with errno set.
// The stream's own position is not to be relied on afterwards (on Windows the descriptor's moves):
// a stream read this way takes no other I/O until it is positioned again.
int64_t read_at(FILE* stream, uint64_t offset, void* bytes, size_t count);

// Writes count bytes at offset in the same way; 0 when all were written, -1 with errno set.
int write_at(FILE* stream, uint64_t offset, const void* bytes, size_t count);

// Cuts an open file to length bytes (its stream flushed first); 0 on success, -1 with errno set.
int truncate_stream(FILE* stream, uint64_t length);

// Readies a new file to take the place of the file at path by a rename, so that the rename keeps
// what writing into that file would have kept: 0, with its identity set and its permission bits
// (POSIX) copied onto the new file, when it is a regular file and no link, has one name, may be
// written by this process and has the new file's owner and group (Windows: no read-only, hidden or
// system attribute). -1 when it is anything else (the file is then to be written in place).
int prepare_replacement(FILE* fresh, const char* path, FileIdentity* identity);

// Moves the file from over the file to in one step, replacing it; 0 on success, -1 with errno set.
int replace_file(const char* from, const char* to);
// replace_file without waiting for another program's hold of either file (Windows): EBUSY then.
int replace_file_at_once(const char* from, const char* to);
// Gives the file at existing a second name (a hard link); 0, or -1 with errno set (a file system
// without links, such as FAT32, refuses; EBUSY on Windows when another program holds the file
// without letting it be deleted).
int link_file(const char* existing, const char* name);
// Holds the file at path (not a link's target) as hold_open_file holds an open file, until
// release_hold, so that file_is_held finds it held: -1 when nothing holds it (on Windows, or a file
// this process may not read).
int hold_named_file(const char* path);

// What a build does to replace an archive.
//
// Writes into target the name that a write through path reaches: symbolic links at the name are
// followed (a relative link against its own folder), up to the last name, which need not exist.
// 0 on success, -1 with errno set (ELOOP for a cycle).
int resolve_links(const char* path, std::string* target);
// 0 when nothing stands at the path or the process may write the file there, as opening it for
// writing would tell; -1 with errno set (EACCES, EPERM for an immutable file, EROFS) when not.
int check_may_write(const char* path);
// 0 when nothing stands at the path or a rename over it should succeed; -1 with errno set when
// the system would refuse it (EPERM: another user's file in a sticky folder, or an immutable
// one; EBUSY: a mount point, or on Windows a file open without delete sharing).
int check_replaceable(const char* path);
// Gives the new file what the file at path is: its mode bits and, where the process may set them,
// its owner and group (on Windows nothing here: replace_keeping keeps attributes and security).
// 0, or -1 with errno set when some of it could not be given (the file is still used).
int keep_what_file_was(FILE* stream, const char* path);
// Moves the file from over the file to, keeping the file that stood at to under the new name
// aside in the same folder, so that restore_replaced can put it back; *kept tells whether there
// was one. On Windows through ReplaceFileW, which keeps the replaced file's attributes and
// security, or MoveFileExW when nothing stands at to. 0 on success; -1 with errno set and both
// names as they were (EEXIST: aside is taken, another name will do).
int replace_keeping(const char* from, const char* to, const char* aside, bool* kept);
// Undoes replace_keeping: puts the kept file back at to, or removes to when none was kept.
int restore_replaced(const char* aside, const char* to, bool kept);
// Makes the file's data and size durable (fsync, FlushFileBuffers), its stream flushed first.
int sync_stream(FILE* stream);
// Asks the system to start writing length bytes of the file from offset on (length 0: all of them
// to its end) to its disk, without waiting for them (sync_file_range on Linux), so that a later
// sync_stream finds little left to do. Only a hint: it fails silently, and where there is no such call it does nothing.
void start_writeback(FILE* stream, uint64_t offset, uint64_t length);
// Makes the folder's entries durable, so that a rename in it survives a loss of power (nothing
// to do on Windows, whose file systems log their metadata).
int sync_folder(const char* path);
// Takes the process's build lock on the folder until the process ends (flock on POSIX, a named
// mutex of the folder's identity on Windows), so that two builds never write in one folder at
// once. Without wait, -1 with errno EWOULDBLOCK when another process holds it. A file system that
// has no locks counts as locked. 0, or -1 with errno set.
int lock_folder(const char* path, bool wait);

// Opens the null device on each of standard input, output and error that is closed, so that no
// file the run opens takes its place.
void guard_standard_streams();

// Turns a path into the form the system's calls take, ahead of time, so that an interrupt handler
// can remove the file or folder without converting or allocating (on POSIX the path itself; on
// Windows its full UTF-16 form). false with errno set.
bool prepare_system_name(const char* path, std::string* prepared);
// Removes a file, or an empty folder, by its prepared name; safe in an interrupt handler. 0 on
// success, -1 with errno set.
int remove_prepared_file(const std::string& prepared);
int remove_prepared_folder(const std::string& prepared);
// Renames the file from over the file to, both by prepared names: how the end of a run puts an old
// file back. 0 on success, -1 with errno set.
int rename_prepared(const std::string& from, const std::string& to);

// Keeps the interrupts of on_interrupt off this thread until release_interrupts (the calls nest);
// a thread started while they are held keeps them off for good, so that only the thread that waits
// for them takes them. On Windows, where the console handler runs on a thread of its own, both do
// nothing.
void hold_interrupts();
void release_interrupts();

// Calls handler on an interrupt (Ctrl-C, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break and the
// console closing) and then ends the process with status 1. The handler runs in normal context on
// a thread of its own, while the others go on: it may take locks, allocate and print. On POSIX the
// calling thread, and every thread it starts from then on, block the signals, and one thread waits
// for them (sigwait); call it before other threads start, or start them with the interrupts held.
// A signal the process was started with ignored stays ignored. On POSIX a broken pipe (SIGPIPE)
// calls the handler too and then ends the process by that signal, as it would have without; the
// write that met it fails with EPIPE.
void on_interrupt(void (*handler)());

// True when a write of this process has met a broken pipe whose signal on_interrupt handles: the
// write's failure (EPIPE) then ends the run as the signal does, through end_by_broken_pipe, so that
// the end is the same whichever thread gets there first. Always false on Windows (no such signal).
bool broken_pipe_met();
// Ends the process by the broken-pipe signal's default action (status 1 where there is none).
[[noreturn]] void end_by_broken_pipe();

// Holds a file the run made against the removal of leftovers by another run: a shared lock on the
// open file, kept through a descriptor of its own after the stream is closed, until release_hold.
// -1 when nothing holds it (on Windows the open stream itself keeps the file from being removed).
int hold_open_file(FILE* stream);
void release_hold(int hold);
// Keeps the file at path (not a link's target) in being until release_hold, through a descriptor
// that reads and writes nothing: a rename over it then leaves its freeing to whoever releases the
// hold. -1 when nothing holds it (on Windows an open handle would stop the rename).
int hold_file_in_being(const char* path);
// Removes the file unless a running process holds it (hold_open_file): 0 when removed, 1 when
// held (left as it is), -1 with errno set (a link at the name, a file system without locks: left).
int remove_unless_held(const char* path);
// True when a running process holds the file at path (hold_open_file, hold_named_file); false when
// none does or it cannot be told (always on Windows).
bool file_is_held(const char* path);

// Takes the stream's lock when no other thread holds it, without waiting, and keeps it: writes of
// other threads to it wait from then on. false when another thread holds it, and always on Windows
// (whose C runtime has no such call).
bool try_hold_stream(FILE* stream);

// Creates one folder level; 0 on success, -1 with errno set (a folder that exists already fails too).
int make_folder(const char* path);

// Removes a file, or an empty folder; 0 on success, -1 with errno set.
int remove_file(const char* path);
int remove_folder(const char* path);

// Makes the folder the working directory; 0 on success, -1 with errno set.
int change_folder(const char* path);

// Writes into out (room bytes) the path made absolute against the working directory, so that it
// names the same place after a change of folder; a path that is absolute already is kept as it is.
// 0 on success, -1 with errno set (ENAMETOOLONG when it does not fit the room).
int absolute_path(const char* path, char* out, size_t room);

// The working folder's absolute name as a line shows it: no "." or separator at its end, a root
// whole; "." when it cannot be had.
std::string working_folder_name();

// Sets the process up before anything is printed: the console shows the tool's UTF-8 text as such.
void prepare_process();

// Mends a path argument as the host's command line delivered it. On Windows the C runtime reads
// the backslash before a closing quote ("out\" typed) as a quote of the text, so the argument ends
// in '"', which no Windows name can hold: that '"' becomes the backslash typed. POSIX: nothing.
void mend_path_argument(char* argument);

// A relative path of the help text's examples, written with '/', in the host's own form.
std::string host_example_path(const std::string& generic);

// The value of an environment variable; false when it is not set.
bool environment_value(const char* name, std::string* value);

// True when the console window closes as soon as the process ends and nobody could read what it
// printed: on Windows, a console made for this process alone (started from Explorer: a double
// click, or a file dropped onto the program), with standard input and output both that console.
// Never when started from a prompt or a script, or with either stream redirected. POSIX: false.
bool console_closes_at_exit();

// True when a name component is one the host reserves for a device rather than a file (on
// Windows CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, with any extension): opening it
// would reach that device, outside any folder.
bool is_device_name(const char* component, size_t length);

// True when a name component would name a part of a file rather than a file of its own: on
// Windows a ':' in it reaches an alternate data stream ("a:b" is the stream b of the file a).
bool is_stream_name(const char* component, size_t length);

// The system's text for an errno value, in UTF-8, in the user's words: on Windows the system's own
// message for the error code behind it, and what to do for a file that another program holds, for
// memory that ran out and for a file too large for its file system. POSIX: strerror. Written into
// out (room bytes, cut short when it does not fit); nothing is allocated, so that it serves when
// memory has run out. Returns out.
const char* system_error_text(int error, char* out, size_t room);
// The errno value of a write to standard output that has just failed, given what the C library set:
// on Windows its runtime says EINVAL for a pipe whose reader has gone (ERROR_NO_DATA), which is
// EPIPE, as POSIX says. Elsewhere error as it is.
int standard_output_error(int error);
// Room enough for any text of system_error_text.
const size_t kSystemErrorTextRoom = 512;

// Compares two texts with ASCII letters taken without regard to case: <0, 0 or >0 as strcmp.
int compare_no_case(const char* a, const char* b);

// 64-bit positioning of a stream (whence as for fseek); 0 on success, -1 with errno set.
int seek_stream(FILE* stream, int64_t offset, int whence);

// Bytes written to the stream that still wait in its buffer.
uint64_t pending_output(FILE* stream);

// Reads as fread does, without taking the stream's lock where the host allows it: for a stream
// that one thread alone reads in many small pieces (an index, two bytes of a name at a time),
// where the lock costs more than the copy once worker threads run.
size_t read_stream_unlocked(FILE* stream, void* bytes, size_t count);

// What a folder enumeration says about one entry.
enum class EntryKind {
  file,         // a regular file, or a link that names one
  folder,       // a folder
  folder_link,  // a link to a folder: never followed
  other,        // a FIFO, socket, device or broken link: never read
};

struct FolderEntry {
  const char* name = nullptr;  // one path component, valid until the next call on the enumeration
  EntryKind kind = EntryKind::file;
};

struct FolderEnumeration;

// Begins the enumeration of a folder and delivers its first entry; null with errno set when it
// cannot be enumerated (null with errno 0: the enumeration delivers no entry at all).
FolderEnumeration* folder_begin(const char* path, FolderEntry* entry);
// Delivers the next entry; false with errno 0 when there is none, false with errno set when the
// enumeration failed midway.
bool folder_next(FolderEnumeration* enumeration, FolderEntry* entry);
// Releases the enumeration; errno is left as it was.
void folder_end(FolderEnumeration* enumeration);

// Converts a zero-terminated UTF-16 text, terminator included, to UTF-8 in room bytes. An unpaired
// surrogate becomes U+FFFD, as Windows converts it. Returns the bytes written with the terminator,
// or 0 when the room is too small.
size_t utf16_to_utf8(const uint16_t* units, char* out, size_t room);

// Converts a zero-terminated UTF-8 text, terminator included, to UTF-16 in room units. Returns the
// units written with the terminator, or 0 when the text is not well-formed UTF-8 or does not fit.
size_t utf8_to_utf16(const char* text, uint16_t* out, size_t room);

// The number of processors this process may run on (its affinity), at least 1.
int available_processors();

// The current time as a FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
uint64_t current_filetime();

// Gives standard output's file to the caller as a binary stream of its own and makes standard
// output write where standard error does, so that every line of the tool goes there and the
// stream carries data alone (-p, -j). Null with errno set when the descriptors cannot be had;
// nothing is changed then.
FILE* divert_standard_output();
