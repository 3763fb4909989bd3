// Tests of the Windows platform layer: the form of the paths given to the wide calls, paths past
// MAX_PATH, UTF-8 names, the kinds and identities of files, positional I/O, the standard streams,
// the bytes waiting in a stream's buffer, and sizes and positions past 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_win32_held.h"
#include "platform/platform_win32_paths.h"
#include "test_util.h"

namespace {

std::map<std::string, EntryKind> entries_of(const char* folder) {
  std::map<std::string, EntryKind> seen;
  FolderEntry entry;
  FolderEnumeration* e = folder_begin(folder, &entry);
  if (e == nullptr) return seen;
  do seen[entry.name] = entry.kind;
  while (folder_next(e, &entry));
  EXPECT_EQ(errno, 0) << folder;
  folder_end(e);
  return seen;
}

std::wstring wide(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], static_cast<int>(out.size()));
  out.resize(units > 0 ? static_cast<size_t>(units) - 1 : 0);
  return out;
}

std::string narrow(const std::wstring& text) {
  std::string out(text.size() * 3 + 1, '\0');
  int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(bytes > 0 ? static_cast<size_t>(bytes) - 1 : 0);
  return out;
}

// The names in a folder as the wide calls see them through \\?\, which takes every name as it is.
std::vector<std::string> raw_names(const std::wstring& full_folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((L"\\\\?\\" + full_folder + L"\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(h, &data));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

std::wstring current_folder() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
  return std::wstring(buffer, n);
}

// A nested folder whose full path is at least `length` units, made with the layer below the working
// folder; its relative path is returned. Each level is a name of 49 characters, non-ASCII ones among
// them, as game folders have.
std::string make_deep_folder(size_t length) {
  static const char* const kLevels[] = {"caf\xC3\xA9-", "\xE4\xB8\xAD\xE6\x96\x87-",
                                        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD-", "plain-"};
  std::string path;
  for (int level = 0; current_folder().size() + wide(path).size() < length; level++) {
    std::string name = kLevels[level % 4];
    while (wide(name).size() < 49) name += static_cast<char>('a' + level % 26);
    path += (path.empty() ? "" : "\\") + name;
    EXPECT_EQ(make_folder(path.c_str()), 0) << path;
  }
  return path;
}

// Leaves a long working folder, which the layer keeps as its base, for the test's temporary folder.
struct BackToFolder {
  std::string path;
  ~BackToFolder() { change_folder(path.c_str()); }
};

TEST(WindowsPaths, LongPathsTakeThePrefixAfterTheSystemsNormalisation) {
  const std::wstring b250(250, L'b');
  const std::wstring base = L"C:\\" + b250 + L"\\cc";
  const std::wstring short_parent = L"C:\\short\\" + b250;
  const std::wstring share = L"\\\\srv\\share\\" + std::wstring(250, L'e');
  const std::wstring d300(300, L'd');
  struct Case {
    std::wstring path;
    std::wstring base;
    std::wstring expected;
    bool device;
  };
  const Case cases[] = {
      // Relative paths against a long base, with the separators, "." and ".." resolved.
      {L"a\\b.txt", base, L"\\\\?\\" + base + L"\\a\\b.txt", false},
      {L"a/./x/../b", base, L"\\\\?\\" + base + L"\\a\\b", false},
      {L".", base, L"\\\\?\\" + base, false},
      {L"..\\x", base, L"\\\\?\\C:\\" + b250 + L"\\x", false},
      // Windows drops a final dot of a folder name and the dots and blanks that end the last name;
      // the prefix would keep them, so they go first.
      {L"d.\\x. .", base, L"\\\\?\\" + base + L"\\d\\x", false},
      // Out of the long base to a short path: in full, as the process's folder is not the base.
      {L"..\\y", short_parent, L"C:\\short\\y", false},
      // Rooted and drive-relative paths.
      {L"\\x", base, L"C:\\x", false},
      {L"c:y", base, L"\\\\?\\" + base + L"\\y", false},
      {L"D:y", base, L"D:y", false},
      // Absolute paths need no base.
      {L"D:\\" + d300, L"", L"\\\\?\\D:\\" + d300, false},
      {L"D:\\x\\..\\y", base, L"D:\\x\\..\\y", false},
      // Shares.
      {L"\\\\srv\\share\\" + d300, L"", L"\\\\?\\UNC\\srv\\share\\" + d300, false},
      {L"//srv/share/" + d300, L"", L"\\\\?\\UNC\\srv\\share\\" + d300, false},
      {L"f", share, L"\\\\?\\UNC\\" + share.substr(2) + L"\\f", false},
      {L"\\g", share, L"\\\\srv\\share\\g", false},
      // Prefixed already: as it is.
      {L"\\\\?\\C:\\x\\.\\y.", base, L"\\\\?\\C:\\x\\.\\y.", false},
      {L"\\??\\C:\\x", L"", L"\\??\\C:\\x", false},
      {L"\\\\.\\C:\\" + d300, L"", L"\\\\?\\C:\\" + d300, false},
      // Devices, whatever folder they seem to be in.
      {L"nul", base, L"\\\\.\\nul", true},
      {L"a\\CON", base, L"\\\\.\\CON", true},
      {L"\\\\.\\pipe\\x", L"", L"\\\\.\\pipe\\x", true},
      {L"\\\\?\\CONOUT$", L"", L"\\\\?\\CONOUT$", true},
      // A short path is given as it came.
      {L"a/b. ", L"", L"a/b. ", false},
  };
  for (const Case& c : cases) {
    SystemPath out;
    ASSERT_TRUE(system_path(c.path, c.base, &out)) << narrow(c.path);
    EXPECT_EQ(narrow(out.text), narrow(c.expected)) << narrow(c.path) << " in " << narrow(c.base);
    EXPECT_EQ(out.device, c.device) << narrow(c.path);
  }

  // Without a base a long relative path is resolved against the process's folder.
  SystemPath out;
  ASSERT_TRUE(system_path(d300, L"", &out));
  EXPECT_EQ(narrow(out.text), narrow(L"\\\\?\\" + current_folder() + L"\\" + d300));
  errno = 0;
  EXPECT_FALSE(system_path(L"", base, &out));
  EXPECT_EQ(errno, ENOENT);
}

// The eight levels of 49 characters of a game folder: creating, opening, looking at, listing and
// removing work past MAX_PATH, and the names arrive as they were asked for.
TEST(WindowsLongPaths, EveryCallWorksPastMaxPath) {
  ScopedTempDir dir;
  const std::string deep = make_deep_folder(420);
  const std::string file = deep + "\\\xE6\x9C\x80\xE6\xB7\xB1.txt";
  const std::wstring full_deep = current_folder() + L"\\" + wide(deep);
  ASSERT_GT(full_deep.size(), 400u);

  FILE* f = open_stream(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  FileIdentity by_stream;
  ASSERT_EQ(stream_identity(f, &by_stream), 0);
  fclose(f);
  EXPECT_EQ(raw_names(full_deep), std::vector<std::string>{"\xE6\x9C\x80\xE6\xB7\xB1.txt"});

  FileStatus status;
  ASSERT_EQ(path_status(file.c_str(), &status), 0);
  EXPECT_EQ(status.size, 3u);
  EXPECT_EQ(path_kind(file.c_str()), PathKind::file);
  EXPECT_EQ(path_kind(deep.c_str()), PathKind::folder);
  EXPECT_EQ(path_kind((deep + "\\missing").c_str()), PathKind::absent);
  FileIdentity by_path;
  ASSERT_EQ(path_identity(file.c_str(), &by_path), 0);
  EXPECT_TRUE(same_file(by_path, by_stream));
  errno = 0;
  EXPECT_EQ(create_new_file(file.c_str()), nullptr);
  EXPECT_EQ(errno, EEXIST);
  std::map<std::string, EntryKind> expected = {
      {".", EntryKind::folder}, {"..", EntryKind::folder}, {"\xE6\x9C\x80\xE6\xB7\xB1.txt", EntryKind::file}};
  EXPECT_EQ(entries_of(deep.c_str()), expected);

  FILE* other = create_new_file((deep + "\\new").c_str());
  ASSERT_NE(other, nullptr);
  fclose(other);
  ASSERT_EQ(replace_file((deep + "\\new").c_str(), file.c_str()), 0);
  ASSERT_EQ(path_status(file.c_str(), &status), 0);
  EXPECT_EQ(status.size, 0u);
  EXPECT_EQ(remove_file(file.c_str()), 0);
  EXPECT_EQ(path_kind(file.c_str()), PathKind::absent);
  EXPECT_EQ(remove_folder(deep.c_str()), 0);
  EXPECT_EQ(path_kind(deep.c_str()), PathKind::absent);
}

// A working folder past MAX_PATH cannot be the process's own: the layer keeps it, and every
// relative path, ".." included, is resolved against it.
TEST(WindowsLongPaths, AWorkingFolderPastMaxPathIsKeptByTheLayer) {
  ScopedTempDir dir;
  BackToFolder back{dir.path};
  const std::string deep = make_deep_folder(300);
  const std::wstring full_deep = current_folder() + L"\\" + wide(deep);
  ASSERT_EQ(change_folder(deep.c_str()), 0);

  ASSERT_EQ(make_folder("sub"), 0);
  FILE* f = open_stream("sub\\f.txt", "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(raw_names(full_deep + L"\\sub"), std::vector<std::string>{"f.txt"});
  std::map<std::string, EntryKind> expected = {
      {".", EntryKind::folder}, {"..", EntryKind::folder}, {"sub", EntryKind::folder}};
  EXPECT_EQ(entries_of("."), expected);

  // Into a subfolder and back up, by relative paths.
  ASSERT_EQ(change_folder("sub"), 0);
  EXPECT_EQ(path_kind("f.txt"), PathKind::file);
  ASSERT_EQ(change_folder(".."), 0);
  EXPECT_EQ(path_kind("sub\\f.txt"), PathKind::file);
  errno = 0;
  EXPECT_EQ(change_folder("sub\\f.txt"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(change_folder("missing"), -1);
  EXPECT_EQ(errno, ENOENT);

  // Names made absolute hold after the next change of folder.
  char absolute[1024];
  ASSERT_EQ(absolute_path("sub\\f.txt", absolute, sizeof absolute), 0);
  EXPECT_EQ(std::string(absolute), narrow(full_deep) + "\\sub\\f.txt");

  // Back to a short folder: the process's own again.
  ASSERT_EQ(change_folder(dir.path.c_str()), 0);
  EXPECT_EQ(path_kind(absolute), PathKind::file);
  EXPECT_EQ(path_kind((deep + "\\sub\\f.txt").c_str()), PathKind::file);
}

// The prefix must not change what a name becomes: the dots and blanks that end names are dropped in
// a long folder as in a short one, and device names still name devices, never files.
TEST(WindowsLongPaths, NamesBecomeTheSameFilesInShortAndLongFolders) {
  ScopedTempDir dir;
  const std::string deep = make_deep_folder(300);
  for (const std::string& folder : {std::string("."), deep}) {
    SCOPED_TRACE(folder);
    std::wstring full = folder == "." ? current_folder() : current_folder() + L"\\" + wide(deep);
    ASSERT_EQ(make_folder((folder + "\\sub.").c_str()), 0);
    for (const char* name : {"\\x.", "\\y. .", "\\sub.\\z"}) {
      FILE* f = open_stream((folder + name).c_str(), "wb");
      ASSERT_NE(f, nullptr) << name;
      fclose(f);
    }
    errno = 0;
    EXPECT_EQ(create_new_file((folder + "\\nul.txt").c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(path_kind((folder + "\\CON").c_str()), PathKind::other);
    std::vector<std::string> names = raw_names(full);
    names.erase(std::remove(names.begin(), names.end(), deep.substr(0, deep.find('\\'))), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "x", "y"}));
    EXPECT_EQ(raw_names(full + L"\\sub"), std::vector<std::string>{"z"});
  }
}

// Names of 100 CJK characters are 300 UTF-8 bytes, more than the "A" calls' 259: the wide
// enumeration finds them whole. Wine keeps names in the host's encoding, and Linux holds 255 bytes
// of a name: 85 CJK characters in UTF-8, 127 in GBK (.ci/windows.sh runs this test in a GBK locale).
TEST(WindowsNames, LongNonAsciiNamesAreListedWhole) {
  ScopedTempDir dir;
  std::string name;
  for (int i = 0; i < 100; i++) name += "\xE5\xAD\x97";  // U+5B57
  ASSERT_EQ(make_folder("d"), 0);
  FILE* f = open_stream(("d\\" + name).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  if (raw_names(current_folder() + L"\\d") != std::vector<std::string>{name})
    GTEST_SKIP() << "this host's file system holds no name of 100 CJK characters";
  write_file("d/after", "");
  std::map<std::string, EntryKind> expected = {
      {".", EntryKind::folder}, {"..", EntryKind::folder}, {name, EntryKind::file}, {"after", EntryKind::file}};
  EXPECT_EQ(entries_of("d"), expected);
}

// Names go to the file system as the UTF-16 of their UTF-8; the manifest still makes UTF-8 the code
// page, for the command line.
TEST(WindowsNames, Utf8NamesReachTheFileSystemUnchanged) {
  ScopedTempDir dir;
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  ASSERT_EQ(make_folder("caf\xC3\xA9"), 0);
  FILE* f = open_stream("caf\xC3\xA9\\\xE4\xB8\xAD\xE6\x96\x87.txt", "wb");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  fclose(f);

  DWORD attributes = GetFileAttributesW(L"caf\u00E9");
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(GetFileAttributesW(L"caf\u00E9\\\u4E2D\u6587.txt"), INVALID_FILE_ATTRIBUTES);

  std::map<std::string, EntryKind> expected = {
      {".", EntryKind::folder}, {"..", EntryKind::folder}, {"\xE4\xB8\xAD\xE6\x96\x87.txt", EntryKind::file}};
  EXPECT_EQ(entries_of("caf\xC3\xA9"), expected);
  FileStatus status;
  ASSERT_EQ(path_status("caf\xC3\xA9/\xE4\xB8\xAD\xE6\x96\x87.txt", &status), 0);
  EXPECT_EQ(status.size, 3u);
  errno = 0;
  EXPECT_EQ(open_stream("caf\xC3", "rb"), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  ASSERT_EQ(change_folder("caf\xC3\xA9"), 0);
  EXPECT_EQ(read_file("\xE4\xB8\xAD\xE6\x96\x87.txt"), bytes_of("abc"));
}

TEST(WindowsFolderEnumeration, HiddenSystemAndReadOnlyFilesAreFiles) {
  ScopedTempDir dir;
  make_dirs("d/sub");
  write_file("d/plain", "x");
  write_file("d/hidden", "x");
  write_file("d/locked", "x");
  ASSERT_TRUE(SetFileAttributesW(L"d\\hidden", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesW(L"d\\locked", FILE_ATTRIBUTE_READONLY));
  std::map<std::string, EntryKind> expected = {{".", EntryKind::folder},    {"..", EntryKind::folder},
                                               {"sub", EntryKind::folder},  {"plain", EntryKind::file},
                                               {"hidden", EntryKind::file}, {"locked", EntryKind::file}};
  EXPECT_EQ(entries_of("d"), expected);
  SetFileAttributesW(L"d\\locked", FILE_ATTRIBUTE_NORMAL);
}

// The reasons are those of POSIX: a file where a folder would be is ENOTDIR, not "path not found".
TEST(WindowsFiles, FailuresCarryThePosixReason) {
  ScopedTempDir dir;
  write_file("file", "x");
  FolderEntry entry;
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {{"missing", ENOENT}, {"missing\\deeper", ENOENT}, {"file", ENOTDIR}, {"file\\deeper", ENOTDIR}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(folder_begin(c.path, &entry), nullptr) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  errno = 0;
  EXPECT_EQ(make_folder("file\\x\\y"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(create_new_file("file\\x"), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(path_kind("file\\x"), PathKind::absent);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(create_new_file("missing\\x"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(change_folder("file"), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(WindowsFolderEnumeration, LinksToFoldersAreReportedNotFollowed) {
  ScopedTempDir dir;
  make_dirs("d/real");
  // Making a link needs a privilege or developer mode; Wine 8 reports success and makes nothing.
  CreateSymbolicLinkW(L"d\\link", L"real", SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  DWORD attributes = GetFileAttributesW(L"d\\link");
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "no symbolic link to a folder could be made here";
  std::map<std::string, EntryKind> seen = entries_of("d");
  EXPECT_EQ(seen["real"], EntryKind::folder);
  EXPECT_EQ(seen["link"], EntryKind::folder_link);
  EXPECT_EQ(path_kind("d\\link"), PathKind::folder);
  RemoveDirectoryW(L"d\\link");
}

TEST(WindowsFiles, AbsolutePathsKeepWhatIsAbsoluteAlready) {
  ScopedTempDir dir;
  const std::string here = narrow(current_folder());
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {{"a.zpk", here + "\\a.zpk"},
                        {"sub/../b.zpk", here + "\\b.zpk"},
                        {"C:\\x\\..\\y.zpk", "C:\\x\\..\\y.zpk"},
                        {"\\\\srv\\share\\z.zpk", "\\\\srv\\share\\z.zpk"},
                        {"\\\\?\\C:\\x.zpk", "\\\\?\\C:\\x.zpk"},
                        {"\\rooted.zpk", here.substr(0, 2) + "\\rooted.zpk"}};
  char out[512];
  for (const Case& c : cases) {
    ASSERT_EQ(absolute_path(c.path, out, sizeof out), 0) << c.path;
    EXPECT_EQ(std::string(out), c.expected) << c.path;
  }
  errno = 0;
  EXPECT_EQ(absolute_path("a.zpk", out, here.size() + 3), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(WindowsFiles, KindsAndIdentities) {
  ScopedTempDir dir;
  make_dirs("sub");
  write_file("f", "x");
  write_file("g", "x");
  struct Case {
    const char* path;
    PathKind kind;
  };
  const Case cases[] = {
      {"f", PathKind::file},         {"sub", PathKind::folder},     {"sub\\", PathKind::folder},
      {"missing", PathKind::absent}, {"f\\x", PathKind::absent},    {"a?b", PathKind::absent},
      {"NUL", PathKind::other},      {"com1.txt", PathKind::other}, {"\\\\.\\pipe\\x", PathKind::other}};
  for (const Case& c : cases) EXPECT_EQ(path_kind(c.path), c.kind) << c.path;

  FileIdentity f, f_again, g, folder;
  ASSERT_EQ(path_identity("f", &f), 0);
  ASSERT_EQ(path_identity("sub\\..\\F", &f_again), 0);
  ASSERT_EQ(path_identity("g", &g), 0);
  ASSERT_EQ(path_identity("sub", &folder), 0);
  EXPECT_TRUE(same_file(f, f_again));
  EXPECT_FALSE(same_file(f, g));
  EXPECT_FALSE(same_file(f, folder));
  errno = 0;
  EXPECT_EQ(path_identity("missing", &g), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Every handle and name of one file gives one identity (the 128-bit file ID where the file system
// has it), and another file another one.
TEST(WindowsFiles, IdentityIsTheFilesWhateverReachesIt) {
  ScopedTempDir dir;
  write_file("f", "x");
  write_file("g", "x");
  if (!CreateHardLinkW(L"link", L"f", nullptr)) GTEST_SKIP() << "no hard link could be made here";
  FileIdentity by_name, by_link, by_stream, other;
  ASSERT_EQ(path_identity("f", &by_name), 0);
  ASSERT_EQ(path_identity("link", &by_link), 0);
  FILE* f = open_stream("LINK", "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(stream_identity(f, &by_stream), 0);
  ASSERT_EQ(path_identity("g", &other), 0);
  EXPECT_TRUE(same_file(by_name, by_link));
  EXPECT_TRUE(same_file(by_name, by_stream));
  EXPECT_FALSE(same_file(by_name, other));

  FILE_ID_INFO id;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    uint64_t halves[2];
    memcpy(halves, id.FileId.Identifier, sizeof halves);
    EXPECT_EQ(by_stream.device, id.VolumeSerialNumber);
    EXPECT_EQ(by_stream.file, halves[0]);
    EXPECT_EQ(by_stream.file_high, halves[1]);
  } else {
    printf("this file system has no 128-bit file IDs: the 64-bit index identifies files\n");
  }
  fclose(f);
}

TEST(WindowsFiles, OpenModesAndExclusiveCreation) {
  ScopedTempDir dir;
  FILE* f = open_stream("binary", "wb");
  ASSERT_NE(f, nullptr);
  fputs("a\nb", f);
  fclose(f);
  EXPECT_EQ(read_file("binary"), bytes_of("a\nb"));
  f = open_stream("text", "w");
  ASSERT_NE(f, nullptr);
  fputs("a\nb", f);
  fclose(f);
  EXPECT_EQ(read_file("text"), bytes_of("a\r\nb"));
  f = open_stream("binary", "ab");
  ASSERT_NE(f, nullptr);
  fputs("c", f);
  fclose(f);
  EXPECT_EQ(read_file("binary"), bytes_of("a\nbc"));
  f = open_stream("binary", "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'a');
  fclose(f);

  make_dirs("folder");
  errno = 0;
  EXPECT_EQ(open_stream("missing", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open_stream("folder", "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);

  f = create_new_file("new");
  ASSERT_NE(f, nullptr);
  fputs("\n", f);
  fclose(f);
  EXPECT_EQ(read_file("new"), bytes_of("\n"));
  for (const char* taken : {"new", "folder", "NUL", "aux.txt"}) {
    errno = 0;
    EXPECT_EQ(create_new_file(taken), nullptr) << taken;
    EXPECT_EQ(errno, EEXIST) << taken;
  }
  EXPECT_EQ(make_folder("folder"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(remove_folder("missing"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(WindowsFiles, ReplaceOverwritesAndTruncateKeepsThePosition) {
  ScopedTempDir dir;
  write_file("old", "old contents");
  write_file("new", "new");
  ASSERT_EQ(replace_file("new", "old"), 0);
  EXPECT_EQ(read_file("old"), bytes_of("new"));
  EXPECT_FALSE(file_exists("new"));
  EXPECT_EQ(replace_file("missing", "old"), -1);
  EXPECT_EQ(errno, ENOENT);

  // Open files are renamed and removed as on POSIX: a failed build removes its open outputs.
  FILE* part = create_new_file("x.part");
  ASSERT_NE(part, nullptr);
  FILE* doomed = open_stream("doomed", "wb");
  ASSERT_NE(doomed, nullptr);
  EXPECT_EQ(replace_file("x.part", "old"), 0);
  EXPECT_EQ(remove_file("doomed"), 0);
  fclose(part);
  fclose(doomed);
  EXPECT_EQ(read_file("old"), Bytes());
  EXPECT_FALSE(file_exists("doomed"));

  FILE* f = open_stream("cut", "w+b");
  ASSERT_NE(f, nullptr);
  Bytes block(100, 'x');
  fwrite(block.data(), 1, block.size(), f);
  ASSERT_EQ(truncate_stream(f, 10), 0);
  FileStatus status;
  ASSERT_EQ(stream_status(f, &status), 0);
  EXPECT_EQ(status.size, 10u);
  // The position stays at 100: the next byte leaves a gap of zero bytes, as after ftruncate.
  fputc('y', f);
  fclose(f);
  Bytes expected(10, 'x');
  expected.resize(100, 0);
  expected.push_back('y');
  EXPECT_EQ(read_file("cut"), expected);
}

// Threads read and write one stream at their own offsets at once.
TEST(WindowsFiles, PositionalIoFromSeveralThreads) {
  ScopedTempDir dir;
  const size_t kPiece = 65536;
  const int kThreads = 8;
  FILE* out = open_stream("data", "w+b");
  ASSERT_NE(out, nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([&, t] {
      Bytes piece(kPiece, static_cast<uint8_t>('a' + t));
      EXPECT_EQ(write_at(out, static_cast<uint64_t>(t) * kPiece, piece.data(), piece.size()), 0);
    });
  for (std::thread& w : writers) w.join();

  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; t++)
    readers.emplace_back([&, t] {
      for (int round = 0; round < 20; round++) {
        Bytes got(kPiece);
        ASSERT_EQ(read_at(out, static_cast<uint64_t>(t) * kPiece, got.data(), got.size()),
                  static_cast<int64_t>(kPiece));
        EXPECT_EQ(got, Bytes(kPiece, static_cast<uint8_t>('a' + t)));
      }
    });
  for (std::thread& r : readers) r.join();

  // At the end: the bytes that are there, then none.
  Bytes tail(100);
  EXPECT_EQ(read_at(out, kThreads * kPiece - 10, tail.data(), tail.size()), 10);
  EXPECT_EQ(read_at(out, kThreads * kPiece + 10, tail.data(), tail.size()), 0);
  fclose(out);
}

// Reads from several threads of a stream go through a handle of their own; a stream opened after
// it is closed, which may take its handle's value, is read as itself.
TEST(WindowsFiles, PositionalReadsFromThreadsReadTheStreamsOwnFile) {
  ScopedTempDir dir;
  const size_t kSize = 1 << 20;
  for (int round = 0; round < 4; round++) {
    std::string name = "file" + std::to_string(round);
    Bytes contents = random_bytes(kSize, static_cast<unsigned>(round));
    write_file(name, contents);
    FILE* in = open_stream(name.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
      readers.emplace_back([&, t] {
        for (size_t offset = static_cast<size_t>(t) * 4096; offset < kSize; offset += 4 * 4096) {
          uint8_t got[4096];
          ASSERT_EQ(read_at(in, offset, got, sizeof got), static_cast<int64_t>(sizeof got));
          ASSERT_EQ(memcmp(got, contents.data() + offset, sizeof got), 0) << name << " at " << offset;
        }
      });
    for (std::thread& r : readers) r.join();
    uint8_t tail[16];
    EXPECT_EQ(read_at(in, kSize - 4, tail, sizeof tail), 4);
    EXPECT_EQ(memcmp(tail, contents.data() + kSize - 4, 4), 0);
    EXPECT_EQ(read_at(in, kSize + 100, tail, sizeof tail), 0);
    fclose(in);
  }
}

// A closed standard descriptor gets the null device, so that no file of the run takes its place.
TEST(WindowsStreams, ClosedStandardDescriptorsGetTheNullDevice) {
  for (int fd : {0, 1}) {
    SCOPED_TRACE(fd);
    fflush(stdout);
    int saved = _dup(fd);
    ASSERT_GE(saved, 0);
    _close(fd);
    guard_standard_streams();
    intptr_t handle = _get_osfhandle(fd);
    char byte = 0;
    int moved = fd == 0 ? _read(fd, &byte, 1) : _write(fd, "x", 1);
    _dup2(saved, fd);
    _close(saved);
    EXPECT_NE(handle, -1);
    EXPECT_EQ(moved, fd == 0 ? 0 : 1);
  }
}

TEST(WindowsStreams, PendingOutputIsWhatAFlushHasStillToWrite) {
  ScopedTempDir dir;
  FILE* f = open_stream("out", "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(setvbuf(f, nullptr, _IOFBF, 65536), 0);
  EXPECT_EQ(pending_output(f), 0u);
  Bytes block(1000, 7);
  fwrite(block.data(), 1, block.size(), f);
  EXPECT_EQ(pending_output(f), 1000u);
  ASSERT_EQ(fflush(f), 0);
  EXPECT_EQ(pending_output(f), 0u);
  // After a move back to the start (as the index header is written again) the buffer counts too.
  fwrite(block.data(), 1, 10, f);
  ASSERT_EQ(seek_stream(f, 0, SEEK_SET), 0);
  EXPECT_EQ(pending_output(f), 0u);
  fwrite(block.data(), 1, 24, f);
  EXPECT_EQ(pending_output(f), 24u);
  fclose(f);

  FILE* in = open_stream("out", "rb");
  ASSERT_NE(in, nullptr);
  uint8_t byte;
  ASSERT_EQ(fread(&byte, 1, 1, in), 1u);
  EXPECT_EQ(pending_output(in), 0u);
  fclose(in);
}

TEST(WindowsStreams, SizesAndPositionsPast4GiB) {
  ScopedTempDir dir;
  const int64_t beyond = (int64_t{1} << 32) + 5;
  FILE* f = open_stream("large", "wb");
  ASSERT_NE(f, nullptr);
  // A sparse file, so that NTFS does not write the gap out.
  DWORD returned = 0;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  ASSERT_EQ(seek_stream(f, beyond, SEEK_SET), 0);
  fputs("abc", f);
  FileStatus status;
  ASSERT_EQ(fflush(f), 0);
  ASSERT_EQ(stream_status(f, &status), 0);
  EXPECT_EQ(status.size, static_cast<uint64_t>(beyond) + 3);
  fclose(f);
  ASSERT_EQ(path_status("large", &status), 0);
  EXPECT_EQ(status.size, static_cast<uint64_t>(beyond) + 3);
  EXPECT_FALSE(status.is_folder);

  FILE* in = open_stream("large", "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(seek_stream(in, beyond + 1, SEEK_SET), 0);
  char got[3] = {};
  EXPECT_EQ(fread(got, 1, 2, in), 2u);
  EXPECT_EQ(std::string(got, 2), "bc");
  ASSERT_EQ(seek_stream(in, -3, SEEK_END), 0);
  EXPECT_EQ(fgetc(in), 'a');
  char at[2] = {};
  EXPECT_EQ(read_at(in, static_cast<uint64_t>(beyond) + 1, at, 2), 2);
  EXPECT_EQ(std::string(at, 2), "bc");
  fclose(in);
}

TEST(WindowsDeviceNames, AreToldFromFileNames) {
  struct Case {
    const char* name;
    bool device;
  };
  const Case cases[] = {{"CON", true},       {"con", true},      {"nul.txt", true},  {"Aux.tar.gz", true},
                        {"COM1", true},      {"lpt9.dat", true}, {"PRN ", true},     {"CONOUT$", true},
                        {"COM0", false},     {"COM10", false},   {"CONSOLE", false}, {"icon", false},
                        {"nul_.txt", false}, {"a.con", false},   {"", false}};
  for (const Case& c : cases) EXPECT_EQ(is_device_name(c.name, strlen(c.name)), c.device) << c.name;
}

TEST(WindowsArguments, AFinalQuoteIsTheBackslashTypedBeforeTheClosingQuote) {
  struct Case {
    const char* delivered;  // what the C runtime makes of the typed argument
    const char* mended;
  };
  const Case cases[] = {
      {"out \xC3\xA9\"", "out \xC3\xA9\\"}, {"C:\"", "C:\\"}, {"\"", "\\"}, {"out", "out"}, {"a\"b", "a\"b"}, {"", ""}};
  for (const Case& c : cases) {
    std::string argument = c.delivered;
    mend_path_argument(&argument[0]);
    EXPECT_EQ(argument, c.mended) << c.delivered;
  }
}

TEST(WindowsConsole, AProcessStartedByAnotherNeverWaits) {
  // The test runner started this process: its console, if it has one, is shared, or its standard
  // streams are no console at all.
  EXPECT_FALSE(console_closes_at_exit());
}

// Not run by itself: .ci/windows.sh starts it and sends Ctrl-C (SIGINT, which Wine turns into
// CTRL_C_EVENT) once the file "ready" stands in the working folder. The handler removes "victim"
// and the process ends with 1.
// A shorter wait for the tests, whose notices are counted.
struct ShortHeldWait {
  HeldWait saved = held_wait;
  static int notices;
  static std::string shown;
  explicit ShortHeldWait(DWORD budget) {
    notices = 0;
    shown.clear();
    held_wait.budget = budget;
    held_wait.notice = [](const char* name) {
      notices++;
      shown = name;
    };
  }
  ~ShortHeldWait() { held_wait = saved; }
};
int ShortHeldWait::notices = 0;
std::string ShortHeldWait::shown;

// What is a hold, and what is waited out: a hold until it ends, within the budget, with one
// notice; anything else at once, with none.
TEST(WindowsHeldFiles, OnlyAHoldIsWaitedOutAndOnlyForAWhile) {
  ScopedTempDir dir;
  write_file("plain", "x");
  write_file("readonly", "x");
  SetFileAttributesW(L"readonly", FILE_ATTRIBUTE_READONLY);
  make_folder("folder");
  struct Case {
    DWORD error;
    const wchar_t* path;
    int failures;  // tries that fail before one succeeds
    int tries;     // what retry_while_held makes of it
    DWORD result;
  };
  const Case cases[] = {
      {ERROR_SHARING_VIOLATION, nullptr, 3, 4, 0},
      {ERROR_LOCK_VIOLATION, nullptr, 1, 2, 0},
      {ERROR_USER_MAPPED_FILE, nullptr, 2, 3, 0},
      {ERROR_ACCESS_DENIED, L"plain", 2, 3, 0},
      // A read-only file, a folder and a missing file deny for good.
      {ERROR_ACCESS_DENIED, L"readonly", 2, 1, ERROR_ACCESS_DENIED},
      {ERROR_ACCESS_DENIED, L"folder", 2, 1, ERROR_ACCESS_DENIED},
      {ERROR_ACCESS_DENIED, L"missing", 2, 1, ERROR_ACCESS_DENIED},
      {ERROR_ACCESS_DENIED, nullptr, 2, 1, ERROR_ACCESS_DENIED},
      {ERROR_FILE_NOT_FOUND, nullptr, 5, 1, ERROR_FILE_NOT_FOUND},
      {ERROR_DISK_FULL, nullptr, 5, 1, ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    ShortHeldWait wait(5000);
    int tries = 0;
    DWORD result =
        retry_while_held([&] { return ++tries > c.failures ? static_cast<DWORD>(0) : c.error; }, c.path, "the file");
    EXPECT_EQ(result, c.result) << c.error;
    EXPECT_EQ(tries, c.tries) << c.error;
    EXPECT_EQ(ShortHeldWait::notices, c.tries > 1 ? 1 : 0) << c.error;
  }
  // A hold that outlasts the budget: tried until then, said once, and its error comes back.
  ShortHeldWait wait(300);
  int tries = 0;
  auto started = std::chrono::steady_clock::now();
  DWORD result = retry_while_held(
      [&] {
        tries++;
        return static_cast<DWORD>(ERROR_SHARING_VIOLATION);
      },
      nullptr, "held.zpk");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_GT(tries, 2);
  EXPECT_EQ(ShortHeldWait::notices, 1);
  EXPECT_EQ(ShortHeldWait::shown, "held.zpk");
  SetFileAttributesW(L"readonly", FILE_ATTRIBUTE_NORMAL);
}

// Opens the file as another program would, with the sharing given, and lets it go after a while.
struct Holder {
  HANDLE handle;
  std::thread letting_go;
  Holder(const wchar_t* path, DWORD sharing, int milliseconds)
      : handle(CreateFileW(path, GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr)) {
    letting_go = std::thread([this, milliseconds] {
      Sleep(static_cast<DWORD>(milliseconds));
      CloseHandle(handle);
    });
  }
  ~Holder() { letting_go.join(); }
};

// A file that another program holds is replaced, removed or made once it lets go; one held past
// the wait fails, in words that say so, with both files as they were.
TEST(WindowsHeldFiles, CallsOnAHeldFileWaitForItOrFailInWords) {
  ScopedTempDir dir;
  ShortHeldWait wait(1500);
  for (DWORD sharing : {static_cast<DWORD>(FILE_SHARE_READ), static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_DELETE)}) {
    SCOPED_TRACE(sharing);
    write_file("old", "old");
    write_file("new", "new");
    {
      Holder holder(L"old", sharing, 200);
      ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(replace_file("new", "old"), 0) << errno;
    }
    EXPECT_EQ(read_file("old"), bytes_of("new"));
    {
      Holder holder(L"old", FILE_SHARE_READ, 200);
      EXPECT_EQ(remove_file("old"), 0) << errno;
    }
    EXPECT_EQ(path_kind("old"), PathKind::absent);
  }
  // Held for longer than the wait, without delete sharing: the replacement fails.
  ShortHeldWait shorter(200);
  write_file("old", "old");
  write_file("new", "new");
  {
    Holder holder(L"old", FILE_SHARE_READ, 1200);
    errno = 0;
    EXPECT_EQ(replace_file("new", "old"), -1);
    EXPECT_TRUE(errno == EBUSY || errno == EACCES) << errno;
    EXPECT_EQ(ShortHeldWait::notices, 1);
    EXPECT_EQ(ShortHeldWait::shown, "old");
  }
  EXPECT_EQ(read_file("old"), bytes_of("old"));
  EXPECT_EQ(read_file("new"), bytes_of("new"));
}

// The commit's replacement waits out a hold of the old file, and keeps the old one aside.
TEST(WindowsHeldFiles, ReplaceKeepingWaitsOutAHold) {
  ScopedTempDir dir;
  ShortHeldWait wait(1500);
  write_file("pair.zpk", "old");
  write_file("part", "new");
  bool kept = false;
  {
    Holder holder(L"pair.zpk", FILE_SHARE_READ, 200);
    ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(replace_keeping("part", "pair.zpk", "aside", &kept), 0) << errno;
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(read_file("pair.zpk"), bytes_of("new"));
  EXPECT_EQ(read_file("aside"), bytes_of("old"));
}

// The texts are the user's: what to do for a file in use, memory, a file too large for FAT32; the
// system's own message, without its line break and full stop, for the rest, whatever code it is.
TEST(WindowsErrorTexts, SayWhatHappenedInTheUsersWords) {
  char text[kSystemErrorTextRoom];
  EXPECT_EQ(errno_of(ERROR_SHARING_VIOLATION), EBUSY);
  EXPECT_EQ(errno_of(ERROR_LOCK_VIOLATION), EBUSY);
  EXPECT_EQ(errno_of(ERROR_FILE_TOO_LARGE), EFBIG);
  EXPECT_EQ(errno_of(ERROR_NOT_ENOUGH_MEMORY), ENOMEM);
  EXPECT_NE(std::string(system_error_text(EBUSY, text, sizeof text)).find("in use by another program"),
            std::string::npos);
  EXPECT_NE(std::string(system_error_text(errno_of(ERROR_SHARING_VIOLATION), text, sizeof text)).find("close the game"),
            std::string::npos);
  EXPECT_NE(std::string(system_error_text(ENOMEM, text, sizeof text)).find("not enough memory"), std::string::npos);
  EXPECT_NE(std::string(system_error_text(EFBIG, text, sizeof text)).find("FAT32 holds files of up to 4 GiB"),
            std::string::npos);
  // A code that no errno value says keeps its own message (an antivirus or cloud-file error).
  const DWORD kVirusInfected = 225;
  const DWORD kCloudProviderNotRunning = 362;
  int virus = errno_of(kVirusInfected);
  EXPECT_GT(virus, kSystemCodeErrno);
  for (int error : {EACCES, ENOENT, ENOSPC, virus, errno_of(kCloudProviderNotRunning)}) {
    std::string said = system_error_text(error, text, sizeof text);
    EXPECT_FALSE(said.empty()) << error;
    EXPECT_EQ(said.find_first_of("\r\n"), std::string::npos) << said;
    EXPECT_NE(said.back(), '.') << said;
    EXPECT_EQ(said.find("Unknown error"), std::string::npos) << said;
    wchar_t message[512];
    DWORD code = error > kSystemCodeErrno ? static_cast<DWORD>(error - kSystemCodeErrno) : 0;
    if (code != 0 && FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                    message, 512, nullptr) == 0) {
      EXPECT_EQ(said, "system error " + std::to_string(code));
    }
  }
  // Cut short to the room, never past it.
  char small[8];
  EXPECT_EQ(strlen(system_error_text(EBUSY, small, sizeof small)), sizeof small - 1);
}

// A link at an entry's name is something there: creation never goes through it.
TEST(WindowsFiles, CreationNeverGoesThroughALink) {
  ScopedTempDir dir;
  make_folder("elsewhere");
  if (!CreateSymbolicLinkW(L"link", L"elsewhere\\target", 0) &&
      !CreateSymbolicLinkW(L"link", L"elsewhere\\target", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic link could be made here";
  // Wine answers yes and makes nothing.
  DWORD attributes = GetFileAttributesW(L"link");
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "no symbolic link could be made here";
  errno = 0;
  EXPECT_EQ(create_new_file("link"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(path_kind("elsewhere\\target"), PathKind::absent);
}

// A file named as a device (made elsewhere, found in a folder) is that file; a device name with
// no such file still reaches the device.
TEST(WindowsDeviceNames, AFileOfSuchANameIsThatFile) {
  ScopedTempDir dir;
  make_folder("sub");
  for (const wchar_t* name : {L"con.txt", L"sub\\NUL.dat"}) {
    HANDLE h = CreateFileW((L"\\\\?\\" + current_folder() + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, "plain", 5, &written, nullptr);
    CloseHandle(h);
  }
  for (const char* name : {"con.txt", "sub\\NUL.dat", ".\\sub\\NUL.dat"}) {
    EXPECT_EQ(path_kind(name), PathKind::file) << name;
    FILE* f = open_stream(name, "rb");
    ASSERT_NE(f, nullptr) << name;
    char got[8] = {};
    EXPECT_EQ(fread(got, 1, sizeof got, f), 5u) << name;
    EXPECT_STREQ(got, "plain");
    fclose(f);
    FileIdentity a, b;
    EXPECT_EQ(path_identity(name, &a), 0) << name;
    EXPECT_EQ(path_identity(name, &b), 0) << name;
    EXPECT_TRUE(same_file(a, b)) << name;
  }
  EXPECT_EQ(path_kind("aux.txt"), PathKind::other);
  EXPECT_EQ(path_kind("sub\\com1.txt"), PathKind::other);
  // The layer removes them too, which the folder's own cleanup could not.
  EXPECT_EQ(remove_file("con.txt"), 0);
  EXPECT_EQ(remove_file("sub\\NUL.dat"), 0);
}

TEST(WindowsInterrupt, DISABLED_CtrlCRunsTheHandlerThenEnds) {
  static const char* victim = "victim";
  write_file(victim, "x");
  on_interrupt([] { remove_file(victim); });
  write_file("ready", "");
  Sleep(30000);
  FAIL() << "no Ctrl-C came";
}

// For .ci/windows.sh: another program that holds VORLIX_HOLD (opened for reading, with delete
// sharing when VORLIX_HOLD_SHARING is "delete") for VORLIX_HOLD_MS milliseconds, writing "held"
// beside itself once it has the file.
TEST(WindowsHeldFiles, DISABLED_HoldAFile) {
  const char* path = getenv("VORLIX_HOLD");
  const char* sharing = getenv("VORLIX_HOLD_SHARING");
  const char* ms = getenv("VORLIX_HOLD_MS");
  ASSERT_NE(path, nullptr);
  DWORD share = FILE_SHARE_READ;
  if (sharing != nullptr && strcmp(sharing, "delete") == 0) share |= FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  write_file("held", "");
  Sleep(ms != nullptr ? static_cast<DWORD>(atoi(ms)) : 1000);
  CloseHandle(h);
}

}  // namespace
