// Tests of the wildcard matcher and the folded form of names.
#include "format/name_match.h"

#include <gtest/gtest.h>

namespace {

TEST(WildcardMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    int result;
  };
  const Case cases[] = {
      {"*.fx", "anrs\\x.fx", 0},
      {"*.fx", "ANRS\\X.FX", 0},
      {"*.FX", "x.fx", 0},
      {"*ab", "ab", 0},
      {"*ab", "xab", 0},
      {"*ab", "aab", -1},
      {"*ab", "abab", -1},
      {"*.fx", "a.fx.fx", -1},
      {"a?c", "abc", 0},
      {"a?c", "ac", -1},
      {"abc**", "abc", 0},
      {"*", "", 0},
      {"?", "", -1},
      {"", "", 0},
      {"", "a", -1},
      {"a*c", "abbbc", 0},
      {"a*b*c", "a1b2c", 0},
      {"abc", "abcd", -1},
      {"\xC3\xA9*", "\xC3\x89x", -1},  // no case folding beyond ASCII
      // Either separator in a pattern takes either separator in a name, and nothing else.
      {"anrs\\*", "anrs/10359.ani", 0},
      {"maps/*", "maps\\a.fx", 0},
      {"a/b", "a/b", 0},
      {"a\\b", "a\\b", 0},
      {"a/b", "a.b", -1},
      {"a\\b", "ab", -1},
      {"*/x.fx", "a\\b/x.fx", 0},
      {"*\\*\\x", "a/b\\x", 0},
      {"?/x", "\\/x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.name, c.pattern), c.result) << c.pattern << " / " << c.name;
  EXPECT_EQ(wildcard_match("anything", nullptr), 0);
}

TEST(NameMatchKey, FoldsAsciiLettersAndSlashesOnly) {
  EXPECT_EQ(name_match_key("Maps/Old\\X.FX"), "maps\\old\\x.fx");
  EXPECT_EQ(name_match_key("\xC3\x89"), "\xC3\x89");  // no folding beyond ASCII
}

}  // namespace
