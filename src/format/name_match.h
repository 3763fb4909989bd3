// Stored names and how they match: the wildcard of the selection options and the folded form under
// which two names are the same entry (ASCII letters without regard to case, / like \).
#pragma once

#include <string>

// True for both characters that separate components in a stored name.
inline bool is_name_separator(char c) { return c == '\\' || c == '/'; }

// 0 when the name matches the wildcard pattern (? one byte, * any run, ASCII letters without regard
// to case, / and \ each either separator, one restart point), -1 when it does not. With no pattern
// every name matches.
int wildcard_match(const char* name, const char* pattern);

// The form under which names match: ASCII letters in lower case, every / a \.
std::string name_match_key(const std::string& name);
