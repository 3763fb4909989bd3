// The question asked before an existing file is replaced, and the policy a run answers it by.
#include "core/overwrite_question.h"

#include <cctype>
#include <cstdio>

#include "platform/platform.h"

static const char kOverwriteQuestion[] =
    "- the file \"%s\" already exists\n"
    "  do you want to overwrite it (y/N/all)? ";

// The overwrite answer is one line of at most 15 characters and its terminator.
static const int kAnswerBufferSize = 16;

bool readable_file_exists(const char* path) {
  // Only a regular file is opened to look at it (a FIFO would block the look); a device or FIFO
  // is there, and a folder is no file.
  PathKind kind = path_kind(path);
  if (kind == PathKind::other) return true;
  if (kind != PathKind::file) return false;
  FILE* stream = open_stream(path, "rb");
  if (stream == nullptr) return false;
  FileStatus status;
  bool is_file = stream_status(stream, &status) == 0 && !status.is_folder;
  fclose(stream);
  return is_file;
}

OverwriteAnswer ask_overwrite_question(const char* shown) {
  printf(kOverwriteQuestion, shown);
  // Characters past the fifteenth stay in standard input and begin the next answer.
  char answer[kAnswerBufferSize];
  if (fgets(answer, sizeof answer, stdin) == nullptr) return OverwriteAnswer::no;
  int first = tolower(static_cast<unsigned char>(answer[0]));
  if (first == 'y') return OverwriteAnswer::yes;
  if (first == 'a') return OverwriteAnswer::all;
  return OverwriteAnswer::no;
}

int confirm_overwrite(OverwritePolicy& policy, const char* shown, const char* path) {
  if (policy.mode == OverwriteMode::all || shown == nullptr) return 0;
  if (!readable_file_exists(path != nullptr ? path : shown)) return 0;
  if (policy.mode == OverwriteMode::none) return -1;
  switch (policy.question(shown)) {
    case OverwriteAnswer::yes:
      return 0;
    case OverwriteAnswer::all:
      policy.mode = OverwriteMode::all;
      return 0;
    case OverwriteAnswer::no:
      break;
  }
  return -1;
}
