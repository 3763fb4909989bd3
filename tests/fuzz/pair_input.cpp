// What the pair fuzz targets share beyond the harness.
#include "pair_input.h"

#include <algorithm>

#include "fuzz_harness.h"
#include "platform/platform.h"

int many_workers() {
  // Worked out once per process; 0 stands for one worker per processor, and a single processor
  // gets 4.
  static const int workers = available_processors() >= 2 ? 0 : 4;
  return workers;
}

// The line of the text that holds byte at, without its break.
static std::string line_at(const std::string& text, size_t at) {
  // Searching from at - 1 makes a break at at end its own line: in "ab\ncd", 2 gives "ab" and 4
  // gives "cd".
  size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos || at == 0 ? 0 : start + 1;
  size_t end = text.find('\n', at);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void require_same(const char* what, const std::string& one, const std::string& many) {
  if (one == many) return;
  // Bounded by the shorter text, since many is read without an end check; if one text begins the
  // other, at is the shorter length, which line_at accepts.
  size_t at =
      std::mismatch(one.begin(), one.begin() + std::min(one.size(), many.size()), many.begin()).first - one.begin();
  // A difference past this many bytes shows only in the two lines.
  const size_t shown = 8192;
  std::string detail = std::string("\n  one worker: \"") + line_at(one, at) + "\"\n  many:       \"" +
                       line_at(many, at) + "\"\n--- one worker:\n" + one.substr(0, shown) + "\n--- many:\n" +
                       many.substr(0, shown);
  harness_fault(what, detail.c_str());
}
