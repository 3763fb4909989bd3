// End-to-end tests of the command line: usage, options, names, opening and the change of folder.
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace {

// Follows "\nUsage: " and the path the tool was started by. It is compared letter for letter, as
// the whole output for too few arguments and as the first part of --help, so a change to the
// tool's usage text has to be made here too.
const char kUsageTail[] =
    " [options] <file.ZPK/ZDX/DAT> <folder>\n"
    "\n"
    "Options\n"
    "-l     list the files in the archive without extracting them\n"
    "-f W   filter the files to extract using the W wildcard, example -f \"*.fx\"\n"
    "-b     rebuild option, instead of extracting it performs the building of the\n"
    "       zpk/zdx/dat files, examples:\n"
    "         vorlix -b c:\\output.zpk c:\\input_folder\n"
    "         vorlix -b c:\\output.dat c:\\unpacked.dat\n"
    "       note that the rebuilding is needed only in some recent versions of\n"
    "       Korvanta, for the others it's enough to leave the uncompressed files in\n"
    "       the main folder of the game like \"Pelmora\\Korvanta\\anrs\\10359.ani\"\n"
    "\n";

// The head of a pair's listing, for archives with chunks of 0x200 (512) bytes. Rows of entries
// come after it, and an empty index leaves it standing alone before the count of files.
const char kEmptyTable[] =
    "- chunk size: 0x00000200\n"
    "\n"
    "  offset   filesize   filename\n"
    "==============================\n";

// An archive pair base.zpk / base.zdx whose index lists no files. Its chunk store holds one
// unused chunk: a store of fewer than 8 bytes is refused even when no entry needs it.
void write_empty_pair(const std::string& base = "a") {
  write_pair(base, {});
  // The order matters: write_pair has already made base.zpk, and this replaces it with one chunk
  // of 8 + 512 bytes that no entry refers to.
  write_file(base + ".zpk", zpk_chunk_bytes(1, 0, Bytes(), 512));
}

TEST(FrontEnd, TooFewArgumentsShowTheUsage) {
  ScopedTempDir dir;
  // No argument and one argument are the two counts below the minimum of archive and folder. The
  // inner vectors are spelled out because the loop cannot deduce an element type from bare nested
  // braces.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"a.zpk"}}) {
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner_then("\nUsage: " + tool_path() + kUsageTail));
  }
}

TEST(FrontEnd, HelpAndVersionAreTheOnlyOneWordRunsThatSucceed) {
  ScopedTempDir dir;
  ToolResult help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  std::string usage = banner_then("\nUsage: " + tool_path() + kUsageTail);
  // This has to be an ASSERT: if the output were shorter than the usage text, the substr below
  // would throw instead of reporting a plain failure.
  ASSERT_EQ(help.out.substr(0, usage.size()), usage);
  std::string more = help.out.substr(usage.size());
  // rfind with position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(more.rfind("More options\n-y     answer every overwrite question", 0), 0u) << more;
  EXPECT_NE(more.find("\n  vorlix -b game/data/world.zpk work "), std::string::npos) << more;
  EXPECT_EQ(more.find('{'), std::string::npos) << more;
  ToolResult version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, banner_then(std::string("vorlix ") + VORLIX_VERSION + "\n"));
  // Anywhere else the words are what they always were: a file name, or a wrong argument.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help", "a.zpk", "out"},
                                        std::vector<std::string>{"-help"}, std::vector<std::string>{"--HELP"}}) {
    // With three arguments --help stands in an option position and is refused there. -help and
    // --HELP are single words, so they fall under too few arguments: dashes and case must match
    // exactly.
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out.find("More options"), std::string::npos) << args[0];
  }
}

TEST(FrontEnd, WrongArguments) {
  ScopedTempDir dir;
  write_empty_pair();
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the first element in an option position that is no option
  };
  // The last two arguments are the archive and the folder whatever they look like, and those
  // before them must be options. In "a.zpk out -l" the archive is therefore "out", the folder is
  // "-l", and a.zpk is the one refused. The other cases show that case counts, that letters cannot
  // be joined as in -lb, and that an option needs its dash.
  const Case cases[] = {
      {{"-F", "a.zpk", "out"}, "-F"},    {{"-L", "a.zpk", "out"}, "-L"},     {{"-lb", "a.zpk", "out"}, "-lb"},
      {{"--", "a.zpk", "out"}, "--"},    {{"-", "a.zpk", "out"}, "-"},       {{"-q", "a.zpk", "out"}, "-q"},
      {{"a.zpk", "out", "-l"}, "a.zpk"}, {{"-l", "l", "a.zpk", "out"}, "l"},
  };
  for (const Case& c : cases) {
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 1) << c.named;
    // No "- open" line comes before the error, although a.zpk exists: the arguments are checked
    // before the archive is touched.
    EXPECT_EQ(r.out, banner_then("\nError: wrong argument (" + c.named + ")\n"));
  }
}

TEST(FrontEnd, AllAndNoTogetherAreAWrongArgument) {
  ScopedTempDir dir;
  write_empty_pair();
  // The second of -y and -n is named, wherever it stands among the options.
  const std::vector<std::string> cases[] = {{"-y", "-l", "-n"}, {"-n", "/y"}, {"-n", "-n", "-y", "-y"}};
  // Repeating one of the two is no conflict. In "-n -n -y -y" the first -y is the one refused, and
  // /y is named as it was typed.
  for (const std::vector<std::string>& options : cases) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"a.zpk", "out"});
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 1);
    // back() serves as the expected name because each list ends with the text of the refused
    // option, even where that option is repeated.
    EXPECT_EQ(r.out, banner_then("\nError: wrong argument (" + options.back() + ")\n"));
  }
}

TEST(FrontEnd, CompanionNamesAndOpenOrder) {
  ScopedTempDir dir;
  write_empty_pair("A");
  // The helper writes lower-case extensions, so the renames here and below give only the file
  // named on the command line an odd case; its companion keeps the lower-case one.
  rename("A.zpk", "A.ZPK");
  write_empty_pair("b");
  write_empty_pair("c");
  rename("c.zdx", "c.ZdX");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The file named on the command line is opened first, under the name as typed. The companion's
  // name is the same base with a lower-case extension, whatever the case of the first: A.ZPK leads
  // to A.zdx, and c.ZdX to c.zpk.
  const Case cases[] = {
      {{"-l", "A.ZPK", "x"}, "- open A.ZPK\n- open A.zdx\n"},
      {{"-l", "b.zdx", "x"}, "- open b.zdx\n- open b.zpk\n"},
      {{"/l", "c.ZdX", "x"}, "- open c.ZdX\n- open c.zpk\n"},
  };
  for (const Case& c : cases) {
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_then(c.out + kEmptyTable + "\n- 0 files found\n"));
  }
}

TEST(FrontEnd, MissingArchiveFiles) {
  ScopedTempDir dir;
  // Eight bytes are just enough for a chunk store not to be refused for its length, so the run
  // below fails on the missing index alone.
  write_file("only.zpk", "12345678");
  ToolResult r = run_tool({"missing.zpk", "out"});
  EXPECT_EQ(r.status, 1);
  // The "- open" line is printed before the attempt, so it names the file that could not be
  // opened. The system's reason goes to standard error, apart from the progress lines.
  EXPECT_EQ(r.out, banner_then("- open missing.zpk\n"));
  EXPECT_EQ(r.err, "\nError: No such file or directory\n");
  r = run_tool({"only.zpk", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner_then("- open only.zpk\n- open only.zdx\n"));
  EXPECT_EQ(r.err, "\nError: No such file or directory\n");
}

TEST(FrontEnd, FolderIsEnteredAfterOpeningUnlessListOnly) {
  ScopedTempDir dir;
  write_empty_pair();
  ToolResult r = run_tool({"a.zpk", "missing"});
  EXPECT_EQ(r.status, 1);
  // Both archive files are opened before the folder is entered, and the table's head is not
  // printed when entering fails.
  EXPECT_EQ(r.out, banner_then("- open a.zpk\n- open a.zdx\n- set folder missing\n"));
  EXPECT_EQ(r.err, "\nError: No such file or directory\n");

  // With -l the folder argument must still be given but is not entered, so a missing one does no
  // harm.
  r = run_tool({"-l", "a.zpk", "missing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(std::string("- open a.zpk\n- open a.zdx\n") + kEmptyTable + "\n- 0 files found\n"));

  // The tool enters the folder but does not create it, as the first run showed, so it has to be
  // made here.
  make_dirs("out");
  r = run_tool({"a.zdx", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(std::string("- open a.zdx\n- open a.zpk\n- set folder out\n") + kEmptyTable +
                               "\n- 0 files found\n"));
}

TEST(FrontEnd, PatternMayBeTheArchiveArgument) {
  ScopedTempDir dir;
  write_pair("a", {{"a.zpk", member_bytes(bytes_of("x"))}, {"other", member_bytes(bytes_of("y"))}});
  // -f takes the next argument as its pattern even when that looks like an archive. Here a.zpk is
  // the pattern only if another a.zpk follows; with just one, it serves as both, because the last
  // two arguments are also the archive and the folder.
  ToolResult r = run_tool({"-l", "-f", "a.zpk", "out"});
  EXPECT_EQ(r.status, 0);
  // The count covers both entries of the index, though the pattern lets only one be listed. The
  // size is that of the stored member: one byte of contents takes 33 bytes.
  EXPECT_EQ(r.out, banner_then(std::string("- open a.zpk\n- open a.zdx\n") + kEmptyTable +
                               "  00000000 33         a.zpk\n\n- 2 files found\n"));
}

// A pattern that matches no entry is named on standard error; standard output and the exit status
// are those of the same run without the note.
TEST(FrontEnd, APatternThatMatchesNothingIsNamedOnStandardError) {
  ScopedTempDir dir;
  write_pair("game", {{"kart\\tux\\a.fx", member_bytes(bytes_of("a"))}, {"maps\\b.bak", member_bytes(bytes_of("b"))}});
  const std::string none_f = "\nAlert: no entry matched -f \"kart/tx/*\"\n";
  const std::string none_i = "\nAlert: no entry matched -i \"*.wav\"\n";
  const std::string all_left_out = "\nAlert: no entry is selected: -x leaves out every entry that -f and -i match\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-l", "-f", "kart/tx/*", "game.zpk", "x"}, none_f},
      {{"-t", "-f", "kart/tx/*", "game.zpk", "x"}, none_f},
      {{"-l", "-f", "kart/tx/*", "-i", "*.wav", "game.zpk", "x"}, none_f + none_i},
      {{"-l", "-i", "maps/*", "-i", "*.wav", "game.zpk", "x"}, none_i},
      {{"-l", "-d", "-i", "*.wav", "game.zpk", "x"}, none_i},
      {{"-l", "-f", "maps/*", "-x", "*.bak", "game.zpk", "x"}, all_left_out},
      {{"-l", "-f", "kart/*", "game.zpk", "x"}, ""},
      {{"-l", "-x", "*", "game.zpk", "x"}, ""},
  };
  for (const Case& c : cases) {
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.err, c.err) << c.args[1] << " " << c.args[2];
    // Standard output and the status are the run's own: the note is not among its lines.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Alert: no entry"), std::string::npos);
  }
  // Extraction too, with the folder entered.
  make_dirs("out");
  ToolResult r = run_tool({"-f", "kart/tx/*", "game.zpk", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, none_f);
  EXPECT_EQ(list_tree("out"), std::vector<std::string>());
}

TEST(FrontEnd, NamesWithoutZpkOrZdxAreDatFiles) {
  ScopedTempDir dir;
  Bytes dat = member_bytes(bytes_of("hello"));
  for (const char* name : {"archive", "a.zpk.bak", "a.bin"}) write_file(name, dat);
  struct Case {
    const char* arg;
    const char* shown;
  };
  // No file called "archive." is written, so both spellings have to reach "archive": a name
  // without an extension is shown with a dot at its end. Only the last extension decides the kind,
  // which makes a.zpk.bak a DAT file.
  for (const Case& c : {Case{"archive", "archive."}, Case{"a.zpk.bak", "a.zpk.bak"}, Case{"a.bin", "a.bin"},
                        Case{"archive.", "archive."}}) {
    ToolResult r = run_tool({"-l", c.arg, "x"});
    EXPECT_EQ(r.status, 0) << c.arg;
    // A DAT file has no chunk size and no table head. It is listed as one entry at offset 0 with
    // the size of the whole file, 37 bytes for "hello".
    EXPECT_EQ(r.out, banner_then(std::string("- open ") + c.shown + "\n  00000000 " + std::to_string(dat.size()) +
                                 "         unpacked.dat\n\n- 1 files found\n"));
  }
}

TEST(FrontEnd, BuildOutputNames) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src.bin", "abc");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> files;  // what the run leaves besides src and src.bin
  };
  const std::string empty_build = "- start recursive scanning\n- collected 0 files\n\n- 0 files found\n";
  // A pair's name is cut at its last dot and given both lower-case extensions. Backslashes do not
  // bound the search, so "c:\my.dir\out" becomes "c:\my", and on POSIX that is one file name in
  // the current folder. A DAT name is kept as typed, and its source is a single file; adding -l to
  // such a build changes nothing.
  const Case cases[] = {
      {{"-b", "out", "src"},
       "- start building of out.zpk\n- start building of out.zdx\n- set folder src\n" + empty_build,
       {"out.zdx", "out.zpk"}},
      {{"-b", "out.ZDX", "src"},
       "- start building of out.zpk\n- start building of out.zdx\n- set folder src\n" + empty_build,
       {"out.zdx", "out.zpk"}},
      {{"-b", "c:\\my.dir\\out", "src"},
       "- start building of c:\\my.zpk\n- start building of c:\\my.zdx\n- set folder src\n" + empty_build,
       {"c:\\my.zdx", "c:\\my.zpk"}},
      {{"-b", "x.DAT", "src.bin"},
       "- start building of x.DAT\n- one file only (DAT) src.bin\n- import src.bin\n\n- 1 files found\n",
       {"x.DAT"}},
      {{"-l", "-b", "x.DAT", "src.bin"},
       "- start building of x.DAT\n- one file only (DAT) src.bin\n- import src.bin\n\n- 1 files found\n",
       {"x.DAT"}},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case: files left by an earlier one would bring overwrite questions
    // and would show up in the list of files.
    ScopedTempDir run_dir;
    make_dirs("src");
    write_file("src.bin", "abc");
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1];
    EXPECT_EQ(r.out, banner_then(c.out));
    std::vector<std::string> left = list_tree(".");
    left.erase(std::remove(left.begin(), left.end(), "src.bin"), left.end());
    // list_tree gives files in sorted order and leaves out the empty src folder, so only src.bin
    // had to be removed from it.
    EXPECT_EQ(left, c.files);
  }
}

TEST(FrontEnd, AListOnlyPairBuildSaysWhichFolderItCollects) {
  ScopedTempDir dir;
  make_dirs("start/mymod");
  write_file("start/mymod/in.txt", "in");
  // realpath resolves symbolic links, so the expected text holds the folder's real absolute path.
  // The result is allocated and must be freed below.
  char* start = realpath("start", nullptr);
  ASSERT_NE(start, nullptr);
  ToolRun run;
  // The output path is relative to the run's own starting folder. It lies one level above, because
  // the starting folder itself is scanned and the new pair must stay out of the count of collected
  // files.
  run.args = {"-l", "-b", "../new.zpk", "mymod"};
  run.cwd = start;
  ToolResult r = run_tool(run);
  EXPECT_EQ(r.status, 0);
  // Nothing else changes: the starting folder is collected, so the name holds mymod.
  EXPECT_EQ(r.out, banner_then("- start building of ../new.zpk\n- start building of ../new.zdx\n"
                               "- start recursive scanning\n"
                               "\nAlert: with -l the files below the starting folder " +
                               std::string(start) +
                               " are collected, the folder mymod is not used\n"
                               "- collected 1 files\n- import mymod\\in.txt\n\n- 1 files found\n"));
  free(start);
}

TEST(FrontEnd, OverwriteQuestionsOfABuild) {
  ScopedTempDir dir;
  make_dirs("src");
  // The question ends without a line break, and the answer read from standard input is not echoed,
  // so the next line of output follows directly after it.
  const std::string zpk_question =
      "- start building of out.zpk\n- the file \"out.zpk\" already exists\n"
      "  do you want to overwrite it (y/N/all)? ";
  const std::string zdx_question =
      "- start building of out.zdx\n- the file \"out.zdx\" already exists\n"
      "  do you want to overwrite it (y/N/all)? ";

  // The index exists and the answer is no: nothing follows and nothing has been created.
  write_file("out.zdx", "old index");
  ToolResult r = run_tool({"-b", "out", "src"}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner_then("- start building of out.zpk\n" + zdx_question));
  // The question about the index comes before the store is created, although the store's line is
  // printed first.
  EXPECT_FALSE(file_exists("out.zpk"));
  EXPECT_EQ(read_file("out.zdx"), bytes_of("old index"));

  // Both exist: "all" at the first question spares the second.
  write_file("out.zpk", "old store");
  r = run_tool({"-b", "out", "src"}, "all\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then(zpk_question + "- start building of out.zdx\n- set folder src\n" +
                               "- start recursive scanning\n- collected 0 files\n\n- 0 files found\n"));
  // An index without entries is its 24-byte header and a trailer of 210000 bytes; the old one had
  // 9 bytes, so the size proves the replacement.
  EXPECT_EQ(read_file("out.zdx").size(), 24u + 210000u);

  // End of input refuses.
  r = run_tool({"-b", "out", "src"});
  // Both files are left from the run before, so the first question is asked again, and this time
  // no input answers it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner_then(zpk_question));

  // -n refuses unasked, as a no does: nothing after the start-building line and nothing replaced.
  Bytes old_index = read_file("out.zdx");
  // The waiting answers say yes, so a refusal shows that they were not read.
  r = run_tool({"-n", "-b", "out", "src"}, "y\ny\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner_then("- start building of out.zpk\n"));
  EXPECT_EQ(read_file("out.zdx"), old_index);
  r = run_tool({"-b", "-n", "new", "src"});
  EXPECT_EQ(r.status, 0) << "-n has nothing to refuse";
  EXPECT_TRUE(file_exists("new.zdx"));

  // -y replaces both, unasked.
  write_file("src/x.txt", "x");
  r = run_tool({"-b", "-y", "out", "src"}, "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_then("- start building of out.zpk\n- start building of out.zdx\n- set folder src\n"
                               "- start recursive scanning\n- collected 1 files\n- import x.txt\n\n"
                               "- 1 files found\n"));
  // The index from the earlier run held no entry, so a single one shows that the new index is in
  // place.
  EXPECT_EQ(parse_pair("out").entries.size(), 1u);
}

// SOURCE_DATE_EPOCH fixes the build time: a build and an update of one tree give the same pair
// byte for byte on one processor and on all, with that time in every entry and in the stamps.
TEST(FrontEnd, SourceDateEpochMakesBuildsReproducible) {
  ScopedTempDir dir;
  // Sizes run from an empty file at i = 0 up to just under 20000 bytes, spread over four folders.
  // Each file's number seeds its contents, so both runs build from the same bytes.
  for (int i = 0; i < 40; i++) {
    make_dirs("src/d" + std::to_string(i % 4));
    write_file("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
               random_bytes(static_cast<size_t>(i * 1777 % 20000), static_cast<unsigned>(i)));
  }
  write_file("src/large.bin", random_bytes(5u << 20, 7));
  // The update has one file of each kind: d1/f1 replaces an existing entry, since 1 % 4 is 1, and
  // new.txt adds one.
  make_dirs("changes/d1");
  write_file("changes/d1/f1", bytes_of("changed"));
  write_file("changes/new.txt", bytes_of("new"));
  const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
  // The same moment counted in units of 100 ns since 1601: (1700000000 + 11644473600) * 10000000.
  const uint64_t filetime = 133444736000000000ull;
  Bytes first[2];
  for (int run = 0; run < 2; run++) {
    ToolRun build;
    build.args = {"-b", "out" + std::to_string(run), "src"};
    build.env = {epoch};
    build.one_processor = run == 1;
    ASSERT_EQ(run_tool(build).status, 0);
    // Copying the build keeps its environment and processor setting, so both steps run under the
    // same conditions and only the arguments differ.
    ToolRun update = build;
    update.args = {"-u", "out" + std::to_string(run) + ".zpk", "changes"};
    ASSERT_EQ(run_tool(update).status, 0);
    Bytes pair = read_file("out" + std::to_string(run) + ".zpk");
    Bytes index = read_file("out" + std::to_string(run) + ".zdx");
    if (run == 0) {
      first[0] = pair;
      first[1] = index;
      continue;
    }
    EXPECT_TRUE(pair == first[0]);
    EXPECT_TRUE(index == first[1]);
  }
  ParsedPair parsed = parse_pair("out0");
  // 40 small files, large.bin and new.txt make 42; the replaced d1/f1 adds none. Only the first
  // pair is parsed, since the second is compared with it byte for byte.
  ASSERT_EQ(parsed.entries.size(), 42u);
  // Each entry holds three times, each stored as two 32-bit halves with the low one first, so the
  // index goes 0, 2, 4.
  for (const ParsedEntry& entry : parsed.entries)
    for (int half = 0; half < 6; half += 2)
      EXPECT_EQ(entry.times[half] | static_cast<uint64_t>(entry.times[half + 1]) << 32, filetime);
  // The header's build stamps: each half of the build time times its factor.
  EXPECT_EQ(parsed.header[3], static_cast<uint32_t>(filetime) * 123u);
  // The products wrap at 32 bits. The high half is 31070023, and 31070023 * 456 = 14167930488
  // leaves 1283028600.
  EXPECT_EQ(parsed.header[5], static_cast<uint32_t>(filetime >> 32) * 456u);
}

TEST(FrontEnd, ASourceDateEpochThatIsNoTimeIsRefusedBeforeAnythingIsMade) {
  ScopedTempDir dir;
  make_dirs("src");
  write_file("src/a.txt", "a");
  write_empty_pair("game");
  // An empty value counts as set and is refused. The last two values are one second outside each
  // end of the range: the lower end is the start of 1601, and the upper end is the last whole
  // second whose count of 100 ns units still fits in 63 bits.
  for (const char* value : {"", "soon", "1.5", "17e8", "910692730086", "-11644473601"}) {
    // The three modes that write an archive: a pair build, a DAT build and an update.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-b", "out", "src"}, std::vector<std::string>{"-b", "out.dat", "src/a.txt"},
          std::vector<std::string>{"-u", "game.zpk", "src"}}) {
      ToolRun run;
      run.args = args;
      run.env = {std::string("SOURCE_DATE_EPOCH=") + value};
      ToolResult r = run_tool(run);
      EXPECT_EQ(r.status, 1) << value;
      EXPECT_EQ(r.out, banner_then(std::string("\nError: SOURCE_DATE_EPOCH is \"") + value +
                                   "\", not a whole number of seconds since 1970 that an archive can hold"
                                   " (-11644473600 to 910692730085)\n"))
          << value;
      // One folder serves all the runs, so a file left behind by any of them would show here.
      EXPECT_EQ(list_tree("."), std::vector<std::string>({"game.zdx", "game.zpk", "src/a.txt"})) << value;
    }
  }
  // Modes that write no archive do not look at it.
  ToolRun list;
  list.args = {"-l", "game.zpk", "x"};
  list.env = {"SOURCE_DATE_EPOCH=soon"};
  EXPECT_EQ(run_tool(list).status, 0);
}

}  // namespace
