// Fuzz target: the wildcard matcher. The input is the name, a zero byte and the pattern; without
// a zero byte it is the name, matched against no pattern and against itself.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "format/name_match.h"
#include "fuzz_harness.h"

// A copy of exactly the text and its terminator, so that a read past the terminator is caught.
static char* text_copy(const uint8_t* from, size_t length) {
  char* text = static_cast<char*>(malloc(length + 1));
  memcpy(text, from, length);
  text[length] = '\0';
  return text;
}

// True when the texts are equal with ASCII letters compared without case and a backslash taken for
// a slash: what a pattern without wildcards must match.
static bool same_text(const char* a, const char* b) {
  for (;; a++, b++) {
    bool separators = (*a == '\\' || *a == '/') && (*b == '\\' || *b == '/');
    if (!separators && tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t name_length = zero != nullptr ? static_cast<size_t>(zero - data) : size;
  char* name = text_copy(data, name_length);
  const char* pattern_start = zero != nullptr ? reinterpret_cast<const char*>(zero + 1) : nullptr;
  size_t pattern_length = zero != nullptr ? strnlen(pattern_start, size - name_length - 1) : name_length;
  char* pattern = text_copy(zero != nullptr ? zero + 1 : data, pattern_length);

  int result = wildcard_match(name, pattern);
  if (result != 0 && result != -1) harness_fault("the matcher answered neither 0 nor -1");
  if (wildcard_match(name, nullptr) != 0) harness_fault("no pattern did not match");
  if (strpbrk(pattern, "*?") == nullptr && result != (same_text(name, pattern) ? 0 : -1))
    harness_fault("a pattern without wildcards did not match exactly the equal names:", pattern);
  if (wildcard_match(name, "*") != 0) harness_fault("* did not match:", name);
  free(name);
  free(pattern);
  return 0;
}
