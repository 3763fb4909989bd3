// The run's switches and the question asked before an existing file is replaced.
#include "core/overwrite_question.h"

#include <cctype>
#include <cstdio>

#include "platform/platform.h"

static const char kOverwriteQuestion[] =
    "- the file \"%s\" already exists\n"
    "  do you want to overwrite it (y/N/all)? ";

// The overwrite answer is one line of at most 15 characters and its terminator.
static const int kAnswerBufferSize = 16;

RunOptions run_options;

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

int confirm_overwrite(const char* shown, const char* path) {
  if (run_options.overwrite_all || shown == nullptr) return 0;
  if (!readable_file_exists(path != nullptr ? path : shown)) return 0;
  if (run_options.overwrite_none) return -1;
  printf(kOverwriteQuestion, shown);
  // Characters past the fifteenth stay in standard input and begin the next answer.
  char answer[kAnswerBufferSize];
  if (fgets(answer, sizeof answer, stdin) == nullptr) return -1;
  int first = tolower(static_cast<unsigned char>(answer[0]));
  if (first == 'y') return 0;
  if (first == 'a') {
    run_options.overwrite_all = true;
    return 0;
  }
  return -1;
}
