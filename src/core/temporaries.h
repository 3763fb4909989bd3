// The registry of what a run makes, the tool's temporary names, the commit of a build's outputs
// and the one way a run ends.
#pragma once

#include <cstdio>
#include <string>

// Every end of a run goes through here: the exit status is 0 or 1 (1 also when standard output
// has lost a write). A fuzz harness may set end_run_hook to take control back instead of letting
// the process exit; the hook must not return.
[[noreturn]] void end_run(int status);
extern void (*end_run_hook)(int status);

// Files and folders the run makes that must not outlive a run that ends badly. Every end of a
// run other than a success, and an interrupt (Ctrl-C, SIGTERM, SIGHUP, a broken pipe; on Windows
// also Ctrl-Break and the console closing), removes what is registered: the files first, then
// the folders, the deepest first (a folder that is not empty stays). A build's outputs are
// written under temporary names and take their final names through commit_outputs, all or none.
//
// How to use it, from any thread:
// - create_temporary_file and make_temporary_folder create and register in one step that no
//   interrupt can split: nothing the run makes is ever there unregistered. A failure with errno
//   EINTR means that the run is ending (an interrupt or a failed end has claimed it): nothing was
//   created, nothing more may be, and the caller stops.
// - Something made by another call: begin_temporary_creation(), make it, add_temporary(), then
//   end_temporary_creation(). When begin returns false the run is ending: make nothing, stop.
//   When add_temporary fails, remove what was made.
// - drop_temporary once the file or folder is to stay (an extracted file that is complete and
//   whose line is printed), or once its owner has removed or renamed it.
// Names must name the same place for the rest of the run: absolute, or made after the run's one
// change of folder. The interrupt handler is armed before the first registration, or earlier by
// arm_temporary_cleanup. On POSIX only the main thread takes the interrupts: the workers keep
// them held (hold_interrupts in the platform layer).
enum class TemporaryKind {
  output,  // a build output under its temporary name: commit_outputs renames it over its final name
  file,    // a file made by the run (the spill file, an extracted file being written)
  folder,  // a folder made by the run
};
void arm_temporary_cleanup();
// Creates the file exclusively (as create_new_file) and registers it; null with errno set, EINTR
// when the run is ending. final_path is the final name of an output, none for other kinds.
FILE* create_temporary_file(const char* path, TemporaryKind kind, const char* final_path = nullptr);
// Opens the file for writing ("wb": made, or emptied when it is there) and registers it, in the same
// step; null with errno set, EINTR when the run is ending.
FILE* open_temporary_file(const char* path, TemporaryKind kind);
// Creates one folder level (as make_folder) and registers it; 0, or -1 with errno set (EINTR when
// the run is ending).
int make_temporary_folder(const char* path);
bool begin_temporary_creation();
// Only between begin_temporary_creation and end_temporary_creation. 0, or -1 with errno set.
int add_temporary(const char* path, TemporaryKind kind, const char* final_path = nullptr);
void end_temporary_creation();
void drop_temporary(const char* path);

// A new temporary name in the folder of final_path: ".vorlix-", eight letters or digits, a dot
// and what the file is for (role: "part", "spill", "old"). Short, so that any final name the file
// system takes can be replaced, and unmistakable as the tool's own.
std::string temporary_name_beside(const std::string& final_path, const char* role);
// True when a name component has the form of the tool's temporary names.
bool is_temporary_name(const char* component);

// Renames every registered output over its final name, in the order they were registered, as one
// step against interrupts and failed ends: either all take their final names or none. Returns 0;
// or -1 with errno set and *failed_name the final name that could not be replaced, every old file
// being back in place (the caller ends the run, which removes the temporaries). Every final name
// is checked before the first is replaced; each old file is kept under a temporary name until the
// last rename is done, then removed, and the folders are synced.
int commit_outputs(const char** failed_name);
