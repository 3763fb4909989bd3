// Stored names and how they match.
#include "format/name_match.h"

#include <cctype>

int wildcard_match(const char* name, const char* pattern) {
  if (pattern == nullptr) return 0;
  const char* restart = nullptr;  // just after the last '*' met
  for (;;) {
    char p = *pattern;
    if (p == '*') {
      restart = ++pattern;
      continue;
    }
    if (*name == '\0') return p == '\0' ? 0 : -1;
    if (p == '?') {
      name++;
      pattern++;
      continue;
    }
    if (p == '\0' && restart == nullptr) return -1;
    // A separator in the pattern takes either separator in the name: names are stored with
    // backslashes, and a user types maps/* as often as maps\*.
    int name_byte = static_cast<unsigned char>(*name), pattern_byte = static_cast<unsigned char>(p);
    bool same =
        is_name_separator(p) ? is_name_separator(*name) : p != '\0' && tolower(name_byte) == tolower(pattern_byte);
    if (same) {
      name++;
      pattern++;
      continue;
    }
    // A mismatch: the name goes on one byte past the byte that failed, the pattern from the
    // restart point. Bytes matched since the restart point are not tried again.
    if (restart == nullptr) return -1;
    name++;
    pattern = restart;
  }
}

std::string name_match_key(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return key;
}
