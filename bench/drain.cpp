// Drains a FIFO into a file at a fixed rate, as a slow store (a USB stick, a network share) takes
// what a build writes.
//
// Usage: bench_drain <fifo> <output file> <megabytes per second>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

static double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_drain <fifo> <output file> <megabytes per second>\n");
    return 2;
  }
  double rate = atof(argv[3]) * 1048576.0;
  FILE* in = fopen(argv[1], "rb");
  FILE* out = fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr || rate <= 0) {
    perror("bench_drain");
    return 1;
  }
  std::vector<char> piece(64u << 10);
  double start = now();
  double taken = 0;
  for (;;) {
    size_t got = fread(piece.data(), 1, piece.size(), in);
    if (got == 0) break;
    if (fwrite(piece.data(), 1, got, out) != got) {
      perror("bench_drain");
      return 1;
    }
    taken += static_cast<double>(got);
    double ahead = taken / rate - (now() - start);
    if (ahead > 0) {
      timespec pause;
      pause.tv_sec = static_cast<time_t>(ahead);
      pause.tv_nsec = static_cast<long>((ahead - static_cast<double>(pause.tv_sec)) * 1e9);
      nanosleep(&pause, nullptr);
    }
  }
  return fclose(out) == 0 ? 0 : 1;
}
