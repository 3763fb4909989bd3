// End-to-end tests with hostile input: hand-made archives that no builder writes, each run as its
// own process under a memory limit of 1 GiB, and outputs that cannot be written (a full disk).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "e2e_util.h"
#include "platform/platform.h"

namespace {

const unsigned long kMemoryLimit = 1ul << 30;

// The member most cases store: "hello", as the tool encodes it.
Bytes hello_member() { return member_bytes(bytes_of("hello")); }
uint32_t hello_size() { return static_cast<uint32_t>(hello_member().size()); }

// A stored name from ASCII or UTF-8-free text.
Bytes name_of(const std::string& name) { return zdx_name_bytes(std::u16string(name.begin(), name.end())); }

// Writes a.zdx (header and the given entries, no trailer: readers never reach it) and a.zpk.
void write_archive(uint32_t chunk_size, const std::vector<Bytes>& entries, const Bytes& store) {
  Bytes index = zdx_header_bytes(1, chunk_size, 1, static_cast<uint32_t>(entries.size()));
  for (const Bytes& entry : entries) append(index, entry);
  write_file("a.zdx", index);
  write_file("a.zpk", store);
}

// One entry named name over a store of one 512-byte chunk holding the hello member.
void write_named(const Bytes& name) {
  Bytes entry = name;
  append(entry, zdx_info_bytes(hello_size(), 0, 1));
  write_archive(512, {entry}, zpk_chunk_bytes(1, 0, hello_member(), 512));
}

// The member's 22-byte header alone: magic, unpacked_size and the gzip header.
Bytes member_head() {
  Bytes member = hello_member();
  return Bytes(member.begin(), member.begin() + 22);
}

Bytes with_flags(Bytes member, uint8_t flags) {
  member[15] = flags;
  return member;
}

Bytes concat(Bytes a, const Bytes& b) {
  append(a, b);
  return a;
}

std::string listing_line(uint32_t offset, uint32_t size, const char* name) {
  char line[600];
  snprintf(line, sizeof line, "  %08x %-10u %s\n", offset, size, name);
  return line;
}

std::string system_error(int code) { return std::string("\nError: ") + strerror(code) + "\n"; }

const char kListed[] = "\n- 1 files found\n";
const char kInvalid[] = "\nError: invalid compression\n";

struct HostileCase {
  const char* what;
  // Writes the archive files into the case's folder, whose absolute path it is given.
  std::function<void(const std::string& folder)> make;
  bool dat;                          // the archive is a.dat, else the pair a.zpk and a.zdx
  int status;                        // expected exit status
  std::string message;               // the last text of standard output, or all of standard error
  bool on_stderr;                    // where message stands
  std::vector<std::string> written;  // the files left in out, sorted
};

std::vector<HostileCase> hostile_cases() {
  const std::string none;
  return {
      // Sizes and chunk numbers.
      {"stored_size near 2^32",
       [](const std::string&) {
         write_archive(512, {concat(name_of("big.bin"), zdx_info_bytes(0xFFFFFF00u, 0, 0x00800000u))},
                       zpk_chunk_bytes(1, 0, hello_member(), 512));
       },
       // Nothing is held whole: the chain runs off the store at its second chunk.
       false,
       1,
       "\nError: incomplete input file, can't read 4 bytes\n",
       false,
       {"big.bin"}},
      {"stored_size of 3.75 GiB, beyond the memory limit",
       [](const std::string&) {
         write_archive(512, {concat(name_of("big.bin"), zdx_info_bytes(0xF0000000u, 0, 0x00780000u))},
                       zpk_chunk_bytes(1, 0, hello_member(), 512));
       },
       false,
       1,
       "\nError: incomplete input file, can't read 4 bytes\n",
       false,
       {"big.bin"}},
      {"chunk_size 0",
       [](const std::string&) {
         write_archive(0, {concat(name_of("a.txt"), zdx_info_bytes(hello_size(), 0, 1))}, zpk_chunk_bytes(1, 0, {}, 0));
       },
       // The chunks bring nothing: the member is its size in zero bytes, which come out as they stand.
       false,
       0,
       kListed,
       false,
       {"a.txt"}},
      {"chunk_size that passes 32 bits with the member",
       [](const std::string&) {
         write_archive(0xFFFFFFF0u, {concat(name_of("a.txt"), zdx_info_bytes(hello_size(), 0, 1))},
                       zpk_chunk_bytes(1, 0, hello_member(), 512));
       },
       false,
       1,
       "\nError: incomplete input file, can't read 4294966768 bytes\n",
       false,
       {"a.txt"}},
      {"chunk_size 2 GiB, beyond the memory limit",
       [](const std::string&) {
         write_archive(0x80000000u, {concat(name_of("a.txt"), zdx_info_bytes(hello_size(), 0, 1))},
                       zpk_chunk_bytes(1, 0, hello_member(), 512));
       },
       false,
       1,
       "\nError: incomplete input file, can't read 2147483136 bytes\n",
       false,
       {"a.txt"}},
      {"first_chunk far past the store",
       [](const std::string&) {
         write_archive(512, {concat(name_of("a.txt"), zdx_info_bytes(hello_size(), 0x10000000u, 1))},
                       zpk_chunk_bytes(1, 0, hello_member(), 512));
       },
       false,
       1,
       "\nError: incomplete input file, can't read 4 bytes\n",
       false,
       {"a.txt"}},
      {"chunk_count near 2^32, the chain runs off the store",
       [](const std::string&) {
         write_archive(512, {concat(name_of("a.txt"), zdx_info_bytes(hello_size(), 0, 0xFFFFFFFFu))},
                       zpk_chunk_bytes(1, 0, hello_member(), 512));
       },
       false,
       1,
       "\nError: incomplete input file, can't read 4 bytes\n",
       false,
       {"a.txt"}},
      {"chunk_count near 2^32, the chain loops on one chunk",
       [](const std::string&) {
         write_archive(512, {concat(name_of("a.txt"), zdx_info_bytes(hello_size(), 0, 0xFFFFFFFFu))},
                       zpk_chunk_bytes(0, 0, hello_member(), 512));
       },
       false,
       1,
       "\nError: the data to read (1024) is bigger than how much expected (" + std::to_string(hello_size()) + ")\n",
       false,
       {"a.txt"}},
      {"a chain that loops back to its first chunk, read as stored",
       [](const std::string&) {
         // Chunks of 16 bytes: 0 -> 1 -> 0. The third piece, chunk 0 again, stands where the
         // trailer stands, which the decoder does not read.
         Bytes member = hello_member();
         Bytes store = zpk_chunk_bytes(1, 0, Bytes(member.begin(), member.begin() + 16), 16);
         append(store, zpk_chunk_bytes(0, 0, Bytes(member.begin() + 16, member.begin() + 32), 16));
         write_archive(16, {concat(name_of("a.txt"), zdx_info_bytes(hello_size(), 0, 3))}, store);
       },
       false,
       0,
       kListed,
       false,
       {"a.txt"}},

      // Several entries: what earlier entries did stands when a later one fails or aliases them.
      {"an index cut inside an entry, after entries that were written",
       [](const std::string&) {
         Bytes index = zdx_header_bytes(1, 512, 3, 4), store;
         const char* names[] = {"a.txt", "b.txt", "c.txt"};
         for (uint32_t k = 0; k < 3; k++) {
           append(index, concat(name_of(names[k]), zdx_info_bytes(hello_size(), k, 1)));
           append(store, zpk_chunk_bytes(k + 1, k == 0 ? 0 : k - 1, hello_member(), 512));
         }
         index.push_back(0xCB);  // half of the fourth entry's first name unit
         write_file("a.zdx", index);
         write_file("a.zpk", store);
       },
       false,
       1,
       listing_line(0x410, hello_size(), "c.txt") + "\nError: incomplete input file, can't read 1 bytes\n",
       false,
       {"a.txt", "b.txt", "c.txt"}},
      {"two names for one file: the second asks before it replaces the first",
       [](const std::string&) {
         write_archive(512,
                       {concat(name_of("d\\x"), zdx_info_bytes(hello_size(), 0, 1)),
                        concat(name_of("d\\\\x"), zdx_info_bytes(hello_size(), 0, 1))},
                       zpk_chunk_bytes(1, 0, hello_member(), 512));
       },
       false,
       0,
       "- the file \"d\\\\x\" already exists\n  do you want to overwrite it (y/N/all)? \n- 2 files found\n",
       false,
       {"d/x"}},

      {"a name with a dot at its end, beside the file of that name without it",
       [](const std::string&) {
         // On POSIX c.bin. and c.bin are two files: the existing c.bin stays, unasked.
         write_named(name_of("c.bin."));
         write_file("out/c.bin", bytes_of("kept"));
       },
       false,
       0,
       "  00000000 37         c.bin.\n\n- 1 files found\n",
       false,
       {"c.bin", "c.bin."}},

      // Names.
      {"an absolute name with slashes",
       [](const std::string& folder) { write_named(name_of(folder + "/abs.txt")); },
       false,
       0,
       kListed,
       false,
       {}},
      {"an absolute name with backslashes",
       [](const std::string& folder) {
         std::string name = folder + "\\abs.txt";
         std::replace(name.begin(), name.end(), '/', '\\');
         write_named(name_of(name));
       },
       false,
       0,
       kListed,
       false,
       {}},
      {"a name that begins with ..",
       [](const std::string&) { write_named(name_of("..\\up.txt")); },
       false,
       0,
       kListed,
       false,
       {}},
      {"a name that climbs out through ..",
       [](const std::string&) { write_named(name_of("a\\..\\..\\up.txt")); },
       false,
       0,
       kListed,
       false,
       {}},
      {"a name that ends in ..",
       [](const std::string&) { write_named(name_of("a/..")); },
       false,
       0,
       kListed,
       false,
       {}},
      {"a drive letter", [](const std::string&) { write_named(name_of("C:drive.txt")); }, false, 0, kListed, false, {}},
      {"a backslash-only name", [](const std::string&) { write_named(name_of("\\")); }, false, 0, kListed, false, {}},
      {"an empty name", [](const std::string&) { write_named(name_of("")); }, false, 1, system_error(ENOENT), true, {}},
      {"256 units with no terminator",
       [](const std::string&) { write_named(zdx_name_bytes(std::u16string(256, u'n'), false)); },
       false,
       1,
       "\nError: the input filename is longer than how much supported\n",
       false,
       {}},
      {"an unpaired high surrogate",
       [](const std::string&) { write_named(zdx_name_bytes(std::u16string(1, char16_t(0xD800)) + u"x")); },
       false,
       0,
       kListed,
       false,
       {"\xEF\xBF\xBDx"}},
      {"an unpaired low surrogate at the end",
       [](const std::string&) { write_named(zdx_name_bytes(u"a" + std::u16string(1, char16_t(0xDC00)))); },
       false,
       0,
       kListed,
       false,
       {"a\xEF\xBF\xBD"}},

      // DAT files too short to hold a member.
      {"a DAT file of 0 bytes",
       [](const std::string&) { write_file("a.dat", Bytes()); },
       true,
       1,
       "\nError: incomplete input file, can't read 8 bytes\n",
       false,
       {}},
      {"a DAT file of 7 bytes",
       [](const std::string&) { write_file("a.dat", bytes_of("ZOAGZIP")); },
       true,
       1,
       "\nError: incomplete input file, can't read 1 bytes\n",
       false,
       {}},
      {"a DAT file of 8 bytes",
       [](const std::string&) { write_file("a.dat", bytes_of("ZOAGZIP1")); },
       true,
       1,
       kInvalid,
       false,
       {"unpacked.dat"}},
      {"a DAT file of 13 bytes",
       [](const std::string&) {
         write_file("a.dat", concat(bytes_of("ZOAGZIP1"), Bytes{5, 0, 0, 0, 0x1F}));
       },
       true,
       1,
       kInvalid,
       false,
       {"unpacked.dat"}},
      {"8 bytes without the magic",
       [](const std::string&) { write_file("a.dat", bytes_of("ZOAGZIP2")); },
       true,
       1,
       "\nError: the file is neither a ZDX/ZPK archive pair nor a DAT file\n",
       false,
       {}},

      // gzip header fields that run past the member's end.
      {"FEXTRA whose XLEN runs past the end",
       [](const std::string&) {
         write_file("a.dat", concat(with_flags(member_head(), 0x04), Bytes{0xFF, 0xFF, 1, 2, 3}));
       },
       true,
       1,
       kInvalid,
       false,
       {"unpacked.dat"}},
      {"FEXTRA with one byte left for XLEN",
       [](const std::string&) { write_file("a.dat", concat(with_flags(member_head(), 0x04), Bytes{7})); },
       true,
       1,
       kInvalid,
       false,
       {"unpacked.dat"}},
      {"FNAME without its zero byte",
       [](const std::string&) { write_file("a.dat", concat(with_flags(member_head(), 0x08), bytes_of("name.txt"))); },
       true,
       1,
       kInvalid,
       false,
       {"unpacked.dat"}},
      {"FCOMMENT without its zero byte, after a complete FNAME",
       [](const std::string&) {
         Bytes member = with_flags(member_head(), 0x08 | 0x10);
         append(member, Bytes{'n', 0, 'c', 'o', 'm', 'm', 'e', 'n', 't'});
         write_file("a.dat", member);
       },
       true,
       1,
       kInvalid,
       false,
       {"unpacked.dat"}},
      {"FHCRC past the end",
       [](const std::string&) { write_file("a.dat", with_flags(member_head(), 0x02)); },
       true,
       1,
       kInvalid,
       false,
       {"unpacked.dat"}},
      {"a fixed-code block that uses length symbol 287",
       [](const std::string&) {
         // Five literals, then the code of 287, which no deflate stream may use; unpacked_size
         // 300 leaves room for what a lenient decoder makes of it.
         Bytes member = member_head();
         member[8] = 300 & 0xFF;
         member[9] = 300 >> 8;
         write_file("a.dat", concat(member, Bytes{0x4B, 0x35, 0x60, 0xFE, 0xF1, 0x6A, 0x9C, 0x00, 0x00}));
       },
       true,
       1,
       "\nError: the compressed zlib/deflate input is wrong or incomplete (-3)\n",
       false,
       {"unpacked.dat"}},
      {"a header with no deflate data",
       [](const std::string&) { write_file("a.dat", member_head()); },
       true,
       1,
       "\nError: the compressed zlib/deflate input is wrong or incomplete (-5)\n",
       false,
       {"unpacked.dat"}},
  };
}

// The names in a folder, without its subfolders' contents.
std::set<std::string> folder_names(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* d = readdir(dir))
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.insert(d->d_name);
  closedir(dir);
  return names;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(HostileInput, EveryCaseEndsWithItsMessageAndWritesOnlyIntoItsFolder) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    make_dirs("out");
    c.make(dir.path);
    std::set<std::string> before = folder_names(dir.path);

    ToolRun run;
    run.args = {c.dat ? "a.dat" : "a.zpk", "out"};
    run.cwd = dir.path;
    run.memory_limit = kMemoryLimit;
    ToolResult r = run_tool(run);

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.on_stderr) {
      // A sanitized build may warn before it.
      EXPECT_TRUE(ends_with(r.err, c.message)) << r.err;
    } else {
      EXPECT_TRUE(ends_with(r.out, c.message)) << r.out;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(folder_names(dir.path), before);
    EXPECT_EQ(list_tree(dir.path + "/out"), c.written);
  }
}

// Large members far into the index are planned before the walk reaches them, in extraction as in
// a test. An index whose every entry claims a large member (a few bytes each, all over one small
// chunk) must not make the run hold all of them: it ends as on one processor, within the memory
// bound of 64 MiB and 8 MiB per worker.
TEST(HostileInput, EntriesClaimingLargeMembersStayWithinTheMemoryBound) {
  if (under_sanitizer() || getenv("VORLIX_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "a plain build's memory";
  ScopedTempDir dir;
  // The look comes once the walk has handed out a few thousand entries.
  const uint32_t small = 3000, claimed = 200000;
  std::vector<Bytes> entries;
  for (uint32_t i = 0; i < small + claimed; i++) {
    Bytes entry = name_of((i < small ? "s\\" : "k\\") + std::to_string(i));
    // The last small entry's chain leaves the store: extraction stops there.
    append(entry, zdx_info_bytes(i < small ? hello_size() : 5u << 20, i == small - 1 ? 1000 : 0, 1));
    entries.push_back(entry);
  }
  write_archive(512, entries, zpk_chunk_bytes(1, 0, hello_member(), 512));
  struct Mode {
    std::vector<std::string> args;
    std::string end;
  } modes[] = {{{"a.zpk", "out"}, "\nError: incomplete input file, can't read 4 bytes\n"},
               {{"-t", "a.zpk", "out"}, "\n- 203000 members tested, 1 bad\n"}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.args[0]);
    ToolResult results[2];
    for (bool one : {true, false}) {
      SCOPED_TRACE(one ? "one processor" : "all processors");
      ASSERT_EQ(system("rm -rf out && mkdir out"), 0);
      ToolRun run;
      run.args = mode.args;
      run.one_processor = one;
      ToolResult& r = results[one ? 0 : 1];
      r = run_tool(run);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(ends_with(r.out, mode.end)) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 300));
      int workers = one ? 1 : available_processors();
      EXPECT_LE(r.peak_kib, (64l + 8l * workers) << 10) << workers << " workers";
    }
    EXPECT_EQ(results[0].out, results[1].out);
  }
}

// A symlink in the case's folder to /dev/full: opening it for writing succeeds, every write fails.
void link_to_full(const std::string& path) { ASSERT_EQ(symlink("/dev/full", path.c_str()), 0); }

// What a full disk says after "impossible to write".
// The reason of a full disk on standard error, after the name of the file that did not take its
// bytes.
std::string no_space_on(const std::string& name) { return "\nError: " + name + ": No space left on device\n"; }

// True when the output ends with "\nError: impossible to write <count> bytes\n".
bool ends_with_write_failure(const std::string& out) {
  const std::string head = "\nError: impossible to write ", tail = " bytes\n";
  size_t at = out.rfind(head);
  if (at == std::string::npos || !ends_with(out, tail)) return false;
  size_t digits_from = at + head.size(), digits_to = out.size() - tail.size();
  return digits_to > digits_from && out.find_first_not_of("0123456789", digits_from) == digits_to;
}

// A test of each hostile archive writes nothing and tells what extraction would stop at: the same
// text, then the count of bad members (or the message alone when the index itself cannot be read on).
TEST(HostileInput, TestModeReportsWhatExtractionMeetsAndWritesNothing) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    make_dirs("out");
    c.make(dir.path);
    std::set<std::string> before = folder_names(dir.path);
    std::vector<std::string> in_out = list_tree(dir.path + "/out");

    ToolRun run;
    run.args = {"-t", c.dat ? "a.dat" : "a.zpk", "x"};
    run.cwd = dir.path;
    run.memory_limit = kMemoryLimit;
    ToolResult r = run_tool(run);

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(folder_names(dir.path), before);
    EXPECT_EQ(list_tree(dir.path + "/out"), in_out);
    bool summed_up = r.out.find(" members tested, ") != std::string::npos;
    if (summed_up) {
      EXPECT_EQ(r.status, ends_with(r.out, ", 0 bad\n") ? 0 : 1) << r.out;
    }
    // The error itself, without the lines extraction printed before it; a failure to write an
    // output file is none of a test's business.
    size_t error = c.message.rfind("\nError: ");
    std::string text = error == std::string::npos ? c.message : c.message.substr(error);
    bool of_the_archive = false;
    for (const char* kind : {"invalid compression", "zlib/deflate", "incomplete input", "data to read",
                             "input filename", "Invalid argument", "neither"})
      of_the_archive = of_the_archive || text.find(kind) != std::string::npos;
    if (c.status == 1 && of_the_archive) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE((r.out + r.err).find(text), std::string::npos) << r.out << r.err;
    }
  }
}

TEST(FullDisk, DatBuildIntoAFullDiskEndsWithTheWriteMessage) {
  ScopedTempDir dir;
  write_file("source.bin", bytes_of("abc"));
  link_to_full("full.dat");
  // full.dat exists, so the tool asks before it replaces it.
  ToolResult r = run_tool({"-b", "full.dat", "source.bin"}, "y\n");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  // The 35-byte member waits in the stream's buffer until the close, where the disk refuses it.
  EXPECT_TRUE(ends_with(r.out, "- import source.bin\n\nError: impossible to write 35 bytes\n")) << r.out;
  EXPECT_EQ(r.err, no_space_on("full.dat"));
}

TEST(FullDisk, PairBuildWhoseChunkStoreIsOnAFullDisk) {
  ScopedTempDir dir;
  make_dirs("source");
  write_file("source/x.txt", bytes_of("abc"));
  link_to_full("a.zpk");
  ToolResult r = run_tool({"-b", "a.zpk", "source"}, "y\n");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  // One chunk of 8 + 512 bytes; the index goes to the real disk.
  EXPECT_TRUE(ends_with(r.out, "- import x.txt\n\nError: impossible to write 520 bytes\n")) << r.out;
  EXPECT_EQ(r.err, no_space_on("a.zpk"));
}

// Mounts a file system of a few pages on folder, seen by this test process and the runs it starts
// alone (a mount namespace of its own; without root, in a user namespace). False when the system
// does not allow it.
bool mount_small_disk(const std::string& folder) {
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") == 0;
}

// Fills the disk under folder to its last byte.
void fill_disk(const std::string& folder) {
  FILE* filler = fopen((folder + "/filler").c_str(), "wb");
  ASSERT_NE(filler, nullptr);
  setvbuf(filler, nullptr, _IONBF, 0);
  char byte = 0;
  while (fwrite(&byte, 1, 1, filler) == 1) {
  }
  fclose(filler);
}

TEST(FullDisk, ExtractionIntoAFullDisk) {
  ScopedTempDir dir;
  make_dirs("out");
  if (!mount_small_disk(dir.path + "/out")) GTEST_SKIP() << "no mount namespace here";
  struct {
    const char* what;
    Bytes contents;
    bool fill_first;
  } cases[] = {{"a member that fits the stream's buffer, on a full disk", bytes_of("hello"), true},
               {"a member larger than the disk, refused by the write itself", Bytes(300000, 'x'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system("rm -rf out/*"), 0);
    write_file("a.dat", member_bytes(c.contents));
    if (c.fill_first) fill_disk("out");
    ToolResult r = run_tool({"a.dat", "out"}, "");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with_write_failure(r.out)) << r.out;
    // After the shortfall on standard output, the file and the system's reason on standard error.
    EXPECT_EQ(r.err, no_space_on("unpacked.dat"));
    if (c.fill_first) {
      EXPECT_TRUE(ends_with(r.out, "\nError: impossible to write 5 bytes\n")) << r.out;
    }
  }
  umount2((dir.path + "/out").c_str(), MNT_DETACH);  // so that the folder can go
}

TEST(FullDisk, ADeviceAtTheDestinationIsLeftAsItIs) {
  // Not a full disk after all: a device is no file of the folder, and is never written or read.
  ScopedTempDir dir;
  write_file("a.dat", member_bytes(bytes_of("hello")));
  make_dirs("out");
  link_to_full("out/unpacked.dat");
  ToolResult r = run_tool({"a.dat", "out"}, "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ends_with(r.out, "\nAlert: unpacked.dat is not a regular file, left as it is\n\n- 1 files found\n"))
      << r.out;
}

}  // namespace
