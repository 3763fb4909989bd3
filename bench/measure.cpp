// Runs one command and prints its wall time, CPU time and peak resident memory, the way
// /usr/bin/time does but to the microsecond.
//
// Usage: bench_measure <result file> <program> [arguments...]
// The result file gets one line "wall user sys maxrss_kib exit_status". User and system time and
// the peak resident set cover the command and every descendant it waited for (a shell pipeline).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static double wall_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_measure <result file> <program> [arguments...]\n");
    return 2;
  }
  double start = wall_seconds();
  pid_t child = fork();
  if (child < 0) {
    perror("bench_measure: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    fprintf(stderr, "bench_measure: cannot run %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("bench_measure: wait4");
      return 2;
    }
  }
  double wall = wall_seconds() - start;
  int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) {
    perror("bench_measure: result file");
    return 2;
  }
  // ru_maxrss is in KiB on Linux.
  fprintf(out, "%.4f %.4f %.4f %ld %d\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss,
          exit_status);
  fclose(out);
  return exit_status;
}
