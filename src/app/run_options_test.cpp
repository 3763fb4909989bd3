// Unit tests of the reading of the options.
#include "app/run_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads the options of the tool name, the elements given, an archive and a folder.
const char* read(std::vector<std::string> elements, RunOptions* options) {
  static std::vector<std::string> kept;
  kept = {"vorlix"};
  kept.insert(kept.end(), elements.begin(), elements.end());
  kept.push_back("a.zpk");
  kept.push_back("out");
  static std::vector<char*> argv;
  argv.clear();
  for (std::string& element : kept) argv.push_back(&element[0]);
  return read_options(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(ReadOptions, SwitchesAndModes) {
  RunOptions options;
  EXPECT_EQ(read({"-l", "/f", "*.fx", "-y", "-b", "-b"}, &options), nullptr);
  EXPECT_TRUE(options.list_only);
  EXPECT_STREQ(options.selection.filter_pattern, "*.fx");
  EXPECT_EQ(options.overwrite, OverwriteMode::all);
  EXPECT_EQ(options.action, RunAction::build);
  // A later -f replaces the earlier pattern; in the last option position its pattern is the archive.
  options = RunOptions();
  EXPECT_EQ(read({"-f", "x", "-n", "-t", "-f"}, &options), nullptr);
  EXPECT_STREQ(options.selection.filter_pattern, "a.zpk");
  EXPECT_EQ(options.overwrite, OverwriteMode::none);
  EXPECT_EQ(options.action, RunAction::test);
  // -i and -x repeat and keep their order.
  options = RunOptions();
  EXPECT_EQ(read({"-i", "a*", "-x", "b*", "/i", "c*", "-l", "-v", "/j"}, &options), nullptr);
  ASSERT_EQ(options.selection.include_patterns.size(), 2u);
  EXPECT_STREQ(options.selection.include_patterns[0], "a*");
  EXPECT_STREQ(options.selection.include_patterns[1], "c*");
  ASSERT_EQ(options.selection.exclude_patterns.size(), 1u);
  EXPECT_STREQ(options.selection.exclude_patterns[0], "b*");
  EXPECT_TRUE(options.list_only && options.verbose && options.json);
}

TEST(ReadOptions, TheFirstWrongElementIsNamed) {
  struct Case {
    std::vector<std::string> elements;
    std::string wrong;
  };
  const Case cases[] = {
      {{"-l", "-L"}, "-L"}, {{"-lb"}, "-lb"},           {{"x"}, "x"},         {{"-y", "-n"}, "-n"},
      {{"-n", "-y"}, "-y"}, {{"-b", "-u"}, "-u"},       {{"-u", "-b"}, "-b"}, {{"-t", "-u"}, "-u"},
      {{"-u", "-u"}, "-u"}, {{"-t", "-b", "-x"}, "-b"}, {{"-d", "-b"}, "-b"}, {{"-u", "-d"}, "-d"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    const char* wrong = read(c.elements, &options);
    ASSERT_NE(wrong, nullptr) << c.wrong;
    EXPECT_EQ(wrong, c.wrong);
  }
}

TEST(ReadOptions, EveryOptionHasItsLineInTheHelp) {
  // The design's usage shows these; every other option the parser takes needs its own line.
  const std::string shown_by_usage = "flb";
  std::string help = "\n" + options_help();
  for (int letter = 33; letter < 127; letter++) {
    std::string option = std::string("-") + static_cast<char>(letter);
    // Taken alone, with a parameter, or beside -l (which some options need).
    bool taken = false;
    for (std::vector<std::string> elements : {std::vector<std::string>{option}, {option, "x"}, {"-l", option}}) {
      RunOptions options;
      taken = taken || read(elements, &options) == nullptr;
    }
    if (!taken) continue;
    if (shown_by_usage.find(static_cast<char>(letter)) != std::string::npos) continue;
    EXPECT_NE(help.find("\n" + option + " "), std::string::npos) << option;
  }
}

TEST(SourceDateEpoch, WholeSecondsWithinTheFiletimeRange) {
  struct Case {
    const char* text;
    bool taken;
    uint64_t filetime;
  };
  const Case cases[] = {
      {"0", true, 116444736000000000ull},
      {"1700000000", true, 133444736000000000ull},
      {"-11644473600", true, 0},
      {"910692730085", true, 9223372036850000000ull},
      {"910692730086", false, 0},
      {"-11644473601", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.5", false, 0},
      {" 1", false, 0},
      {"1e9", false, 0},
      {"+1", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t filetime = 1;
    EXPECT_EQ(filetime_of_epoch(c.text, &filetime), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(filetime, c.filetime) << c.text;
    }
  }
}

}  // namespace
