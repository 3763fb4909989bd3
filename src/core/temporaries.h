// The registry of what a run makes, the tool's temporary names, the commit of a build's outputs
// and the one way a run ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/report_sink.h"

// Every end of a run goes through here: the exit status is 0 or 1 (1 also when standard output
// has lost a write). Only the front end calls it: drivers return their failures.
[[noreturn]] void end_run(int status);
// Removes what the run registered, as an end other than a success does, and lets the process go
// on with nothing registered: for a program that calls the drivers more than once (a test, a fuzz
// target) after one of them has returned its failure.
void discard_run();
// A failed write calls this before it says anything: when the write met a broken pipe (POSIX) the
// run ends as the pipe's signal ends it, whichever thread got there first (what the run made is
// removed, the stop line said, the process ended by the signal). Returns otherwise.
void end_if_broken_pipe();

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
//   end_temporary_creation(). When begin returns false the run is ending (errno EINTR; ENOMEM
//   when the thread's records could not be made): make nothing, stop. When add_temporary fails,
//   remove what was made. Creations nest; nothing else may be done between the two (no drop by name).
// - begin_run_section() and end_run_section() around what no end of the run may split (the printing
//   of lines and the dropping of their files): an end, an interrupt or the commit waits for it.
//   false (errno EINTR) when the run is ending. Sections nest, and may create and drop.
// - drop_temporary once the file or folder is to stay (an extracted file that is complete and
//   whose line is printed), or once its owner has removed or renamed it. By handle it takes no
//   lock and no search; by name it looks through every thread's records, taking each one's lock.
// Each thread registers in records of its own, under a lock that only the end and the commit
// also take (whole, every thread's): creations on different threads never wait for each other.
// Names must name the same place for the rest of the run: absolute, or made after the run's one
// change of folder.
//
// Interrupts are handled in normal context: arm_temporary_cleanup (on the main thread, before any
// other thread starts; registering arms it too) has the platform wait for them on a thread of its
// own, which claims the run as a failed end does, removes what is registered, says on standard
// error what the run left (set_stop_report) and ends the process with status 1.
enum class TemporaryKind {
  output,  // a build output under its temporary name: commit_outputs renames it over its final name
  file,    // a file made by the run (the spill file, an extracted file being written)
  folder,  // a folder made by the run
  // an old file under a temporary name, whose new file has taken its final name: put back over
  // final_path by an end that is not a success
  put_back,
};
// What a stopped run says it left: nothing (a listing, a test), the files of an extraction's
// printed lines, or an archive (the old one kept, none made, or the new one in place).
enum class StopReport { nothing_written, extraction, archive };
void set_stop_report(StopReport report);
// One registration, for drop_temporary without a search.
struct TemporaryHandle {
  void* records = nullptr;
  void* entry = nullptr;
  uint64_t generation = 0;
};
void arm_temporary_cleanup();
// Creates the file exclusively (as create_new_file) and registers it; null with errno set, EINTR
// when the run is ending. final_path is the final name of an output, none for other kinds.
FILE* create_temporary_file(const char* path, TemporaryKind kind, const char* final_path = nullptr,
                            TemporaryHandle* handle = nullptr);
// Opens the file for writing ("wb": made, or emptied when it is there) and registers it, in the same
// step; null with errno set, EINTR when the run is ending.
FILE* open_temporary_file(const char* path, TemporaryKind kind, TemporaryHandle* handle = nullptr);
// Creates one folder level (as make_folder) and registers it; 0, or -1 with errno set (EINTR when
// the run is ending).
int make_temporary_folder(const char* path, TemporaryHandle* handle = nullptr);
bool begin_temporary_creation();
// Only between begin_temporary_creation and end_temporary_creation. 0, or -1 with errno set.
int add_temporary(const char* path, TemporaryKind kind, const char* final_path = nullptr,
                  TemporaryHandle* handle = nullptr);
void end_temporary_creation();
bool begin_run_section();
void end_run_section();
void drop_temporary(const char* path);
void drop_temporary(const TemporaryHandle& handle);

// Puts the registered file of handle (a file this thread made) at final_path in one step that no
// end of the run splits, keeping the file that stood there: the old file is given a second name
// (".old", which no run's removal of leftovers takes: a run killed at any point leaves it whole at
// its name or under that one) and the new one is renamed over it. The old file, at *second, is
// registered to be put back (put_back) and handle names that registration. 0; or -1 with errno set
// and nothing changed: ENOTSUP when no second name can be had here (the caller replaces the old
// way), EBUSY when this old file is held by another program (the caller replaces it the old way),
// EINTR when the run is ending, else the rename's.
int swap_into_place(TemporaryHandle* handle, const char* final_path, std::string* second);
// The new file put in place is to stay: its old file, under its second name, is then only a file
// of the run to remove (remove_registered_file). In a run section, on any thread.
void keep_put_in_place(const TemporaryHandle& handle);

// Removes the registered file of handle by the name prepared at its registration, and drops it:
// no memory is needed, so a worker refused it can still clear what it was given. In a run section
// or a creation, on any thread. 0, or -1 with errno set (the registration is dropped all the same).
int remove_registered_file(const TemporaryHandle& handle);

// A new temporary name in the folder of final_path: ".vorlix-", eight letters or digits, a dot
// and what the file is for (role: "part", "spill", "old"). Short, so that any final name the file
// system takes can be replaced, and unmistakable as the tool's own.
std::string temporary_name_beside(const std::string& final_path, const char* role);
// True when a name component has the form of the tool's temporary names.
bool is_temporary_name(const char* component);
// True for those, and for the numbered names (".vorlix-x3") that an earlier re-extraction gave the
// files it wrote beside the ones they replaced: what a killed run of any version may leave.
bool is_leftover_name(const char* component);

// Takes care of what runs that were killed left in the folder, which the caller has locked: the
// tool's temporary files that no running process holds (a file the run is writing holds itself
// from its creation to its drop) are removed, each named through the sink (on standard error); an
// old file kept aside (".old": an archive's, or an extracted file's) is never removed, but named
// with what it holds.
void clear_leftovers(const char* folder, const ReportSink& sink);

// Renames every registered output over its final name, in the order they were registered, as one
// step against interrupts and failed ends: either all take their final names or none. Every final
// name is checked before the first is replaced; each old file is kept under a temporary name until
// the last rename is done, then removed (one that cannot be is named in an Alert), and the folders
// are synced. Returns 0; 1 when the renames are done but a folder's sync failed (said on standard
// error, with errno set); or -1 with errno set and *failed_name the final name that could not be
// replaced, every old file being put back (*old_kept false when one could not be: an Alert names
// where it is). After -1 the caller ends the run, which removes the temporaries.
int commit_outputs(const char** failed_name, bool* old_kept = nullptr);
