// The question asked before an existing file is replaced, and the policy a run answers it by.
#pragma once

#include <functional>

// True when the path names something that opens for reading as a file: what the overwrite
// question asks about. POSIX lets "rb" open a folder, Windows does not: a folder counts as absent.
bool readable_file_exists(const char* path);

// The answers to the overwrite question.
enum class OverwriteAnswer { yes, no, all };

// Prints the overwrite question about shown and reads one answer line (at most 15 characters; the
// rest begins the next answer) from standard input: y, a, or anything else, no line included, no.
OverwriteAnswer ask_overwrite_question(const char* shown);

// How a run answers before an existing file is replaced. The run owns it: an answer "all" turns
// ask into all for the rest of the run.
enum class OverwriteMode {
  ask,   // the question is asked
  all,   // every file is replaced unasked (-y, or once "all" has been answered)
  none,  // no file is replaced, unasked (-n)
};
struct OverwritePolicy {
  OverwriteMode mode = OverwriteMode::ask;
  std::function<OverwriteAnswer(const char* shown)> question = ask_overwrite_question;
};

// Decides whether an existing file may be replaced: 0 to go on, -1 when refused. shown is the name
// in the question; path (the host path) is what is looked at, and defaults to shown; no name: 0.
int confirm_overwrite(OverwritePolicy& policy, const char* shown, const char* path = nullptr);
