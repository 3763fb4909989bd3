// Tests of the Windows platform layer: UTF-8 names through the "A" calls, the kinds of folder
// entries, the bytes waiting in a stream's buffer, and sizes and positions past 4 GiB.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <map>
#include <string>

#include "core/platform.h"
#include "test_util.h"

namespace {

// Checks the platform layer against the real file system, using the wide Windows calls as an
// independent witness for names and attributes. This helper walks a folder from folder_begin to
// folder_end and returns a map from name to kind, so tests can compare whole listings whatever
// order the entries come in. A folder that cannot be enumerated gives an empty map. The tests that
// touch files use relative names inside a temporary folder of their own.
std::map<std::string, EntryKind> entries_of(const char* folder) {
  std::map<std::string, EntryKind> seen;
  FolderEntry entry;
  FolderEnumeration* e = folder_begin(folder, &entry);
  if (e == nullptr) return seen;
  // folder_begin has already delivered the first entry, so it is stored before the next one is
  // asked for.
  do seen[entry.name] = entry.kind;
  while (folder_next(e, &entry));
  folder_end(e);
  return seen;
}

// The manifest makes UTF-8 the code page of the "A" calls: what they create carries the real name,
// as the wide calls see it.
TEST(WindowsNames, Utf8NamesReachTheFileSystemUnchanged) {
  ScopedTempDir dir;
  // Checked first, because under another code page the byte strings below would name different
  // files.
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  ASSERT_EQ(make_folder("caf\xC3\xA9"), 0);
  FILE* f = open_stream("caf\xC3\xA9\\\xE4\xB8\xAD\xE6\x96\x87.txt", "wb");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  fclose(f);

  // The bytes C3 A9 are U+00E9 in UTF-8, so finding the wide name shows that the folder was not
  // created under misread characters.
  DWORD attributes = GetFileAttributesW(L"caf\u00E9");
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(GetFileAttributesW(L"caf\u00E9\\\u4E2D\u6587.txt"), INVALID_FILE_ATTRIBUTES);

  std::map<std::string, EntryKind> expected = {
      {".", EntryKind::folder}, {"..", EntryKind::folder}, {"\xE4\xB8\xAD\xE6\x96\x87.txt", EntryKind::file}};
  EXPECT_EQ(entries_of("caf\xC3\xA9"), expected);
  FileStatus status;
  // The same file with a forward slash, which Windows accepts as a separator.
  ASSERT_EQ(path_status("caf\xC3\xA9/\xE4\xB8\xAD\xE6\x96\x87.txt", &status), 0);
  EXPECT_EQ(status.size, 3u);
  ASSERT_EQ(change_folder("caf\xC3\xA9"), 0);
  EXPECT_EQ(read_file("\xE4\xB8\xAD\xE6\x96\x87.txt"), bytes_of("abc"));
}

TEST(WindowsFolderEnumeration, HiddenSystemAndReadOnlyFilesAreFiles) {
  ScopedTempDir dir;
  make_dirs("d/sub");
  write_file("d/plain", "x");
  write_file("d/hidden", "x");
  write_file("d/locked", "x");
  // The kind depends on the directory attribute alone, so none of these flags may change it.
  ASSERT_TRUE(SetFileAttributesW(L"d\\hidden", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesW(L"d\\locked", FILE_ATTRIBUTE_READONLY));
  std::map<std::string, EntryKind> expected = {{".", EntryKind::folder},    {"..", EntryKind::folder},
                                               {"sub", EntryKind::folder},  {"plain", EntryKind::file},
                                               {"hidden", EntryKind::file}, {"locked", EntryKind::file}};
  EXPECT_EQ(entries_of("d"), expected);
  // Windows refuses to delete a read-only file, so the flag has to go before the folder is cleaned
  // up.
  SetFileAttributesW(L"d\\locked", FILE_ATTRIBUTE_NORMAL);
  FolderEntry entry;
  EXPECT_EQ(folder_begin("missing", &entry), nullptr);
}

TEST(WindowsFolderEnumeration, LinksToFoldersAreReportedNotFollowed) {
  ScopedTempDir dir;
  make_dirs("d/real");
  // Making a link needs a privilege or developer mode; Wine 8 reports success and makes nothing.
  CreateSymbolicLinkW(L"d\\link", L"real",
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Judges by what is on the disk rather than by the call's result: without a reparse point there
  // is no link to test.
  DWORD attributes = GetFileAttributesW(L"d\\link");
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "no symbolic link to a folder could be made here";
  std::map<std::string, EntryKind> seen = entries_of("d");
  EXPECT_EQ(seen["real"], EntryKind::folder);
  EXPECT_EQ(seen["link"], EntryKind::folder_link);
  // Removes the link itself and leaves its target alone.
  RemoveDirectoryW(L"d\\link");
}

TEST(WindowsStreams, PendingOutputIsWhatAFlushHasStillToWrite) {
  ScopedTempDir dir;
  FILE* f = open_stream("out", "wb");
  ASSERT_NE(f, nullptr);
  // A buffer larger than the blocks written keeps them waiting until a flush. It must be set
  // before any other operation on the stream.
  ASSERT_EQ(setvbuf(f, nullptr, _IOFBF, 65536), 0);
  EXPECT_EQ(pending_output(f), 0u);
  Bytes block(1000, 7);
  fwrite(block.data(), 1, block.size(), f);
  // The stream stands at 1000 and the descriptor still at 0, so 1000 bytes are pending.
  EXPECT_EQ(pending_output(f), 1000u);
  ASSERT_EQ(fflush(f), 0);
  EXPECT_EQ(pending_output(f), 0u);
  // After a move back to the start (as the index header is written again) the buffer counts too.
  fwrite(block.data(), 1, 10, f);
  // The seek writes out the 10 waiting bytes and puts both positions at 0. The next 24 bytes then
  // count as 24 - 0, although the file is already 1010 bytes long.
  ASSERT_EQ(seek_stream(f, 0, SEEK_SET), 0);
  EXPECT_EQ(pending_output(f), 0u);
  fwrite(block.data(), 1, 24, f);
  EXPECT_EQ(pending_output(f), 24u);
  fclose(f);

  FILE* in = open_stream("out", "rb");
  ASSERT_NE(in, nullptr);
  uint8_t byte;
  ASSERT_EQ(fread(&byte, 1, 1, in), 1u);
  // Reading fills the buffer ahead, so the descriptor is past the stream's position of 1, and that
  // difference is not output.
  EXPECT_EQ(pending_output(in), 0u);
  fclose(in);
}

TEST(WindowsStreams, SizesAndPositionsPast4GiB) {
  ScopedTempDir dir;
  // 4294967301, which would become 5 if any step cut it to 32 bits.
  const int64_t beyond = (int64_t{1} << 32) + 5;
  FILE* f = open_stream("large", "wb");
  ASSERT_NE(f, nullptr);
  // A sparse file, so that NTFS does not write the gap out.
  DWORD returned = 0;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  // The result is not checked: without sparse support the test still holds but writes more to the
  // disk.
  DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  ASSERT_EQ(seek_stream(f, beyond, SEEK_SET), 0);
  fputs("abc", f);
  FileStatus status;
  // stream_status asks the descriptor, which does not see bytes still in the stream's buffer.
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
  // Three bytes before the end is where "abc" starts, again past 4 GiB.
  ASSERT_EQ(seek_stream(in, -3, SEEK_END), 0);
  EXPECT_EQ(fgetc(in), 'a');
  fclose(in);
}

TEST(WindowsDeviceNames, AreToldFromFileNames) {
  struct Case {
    const char* name;
    bool device;
  };
  // The part before the first dot decides, less trailing blanks: "nul.txt" gives "nul", a device,
  // while "a.con" gives "a". COM0 fails on its digit and COM10 on its length.
  const Case cases[] = {{"CON", true},      {"con", true},      {"nul.txt", true}, {"Aux.tar.gz", true},
                        {"COM1", true},     {"lpt9.dat", true}, {"PRN ", true},    {"CONOUT$", true},
                        {"COM0", false},    {"COM10", false},   {"CONSOLE", false}, {"icon", false},
                        {"nul_.txt", false}, {"a.con", false},  {"", false}};
  for (const Case& c : cases) EXPECT_EQ(is_device_name(c.name, strlen(c.name)), c.device) << c.name;
}

}  // namespace
