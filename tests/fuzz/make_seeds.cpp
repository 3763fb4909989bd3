// Writes the seed corpus of the fuzz targets with the tool's own writers: vorlix_fuzz_seeds
// <corpus folder> fills <corpus folder>/<target>/ with files named seed-*. Inputs that once found
// a fault are kept beside them as regression-* and are not made here.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/checked_io.h"
#include "format/archive_format.h"
#include "format/member_codec.h"
#include "rebuild/archive_builder.h"
#include "record_util.h"
#include "test_util.h"

static std::string corpus;

static void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::string folder = corpus + "/" + target;
  mkdir(folder.c_str(), 0777);
  write_file(folder + "/seed-" + name, bytes);
}

static Bytes stream_bytes(FILE* stream) {
  fflush(stream);
  Bytes out;
  rewind(stream);
  for (int c; (c = fgetc(stream)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// A member as the builder encodes it.
static Bytes member_of(const Bytes& contents) {
  static CodecStream stream;
  GrowBuffer packed;
  uint32_t packed_len = 0;
  Failure f = encode_member(stream, contents.data(), static_cast<uint32_t>(contents.size()), packed, &packed_len);
  if (failed(f)) report_failure(f, nullptr);
  Bytes out(kMemberHeaderSize);
  write_member_header(out.data(), static_cast<uint32_t>(contents.size()));
  out.insert(out.end(), packed.data, packed.data + packed_len);
  return out;
}

// An extract_pair input: option byte, index length, index, chunk store.
static Bytes pair_input(uint8_t options, const Bytes& index, const Bytes& store) {
  Bytes out{options};
  append_le32(out, static_cast<uint32_t>(index.size()));
  append(out, index);
  append(out, store);
  return out;
}

static Bytes text_bytes(size_t n, unsigned seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>("korvanta map data "[(i * 7 + seed) % 18]);
  return out;
}

// The index of a pair, cut before its trailer (readers never reach it).
static Bytes cut_trailer(const Bytes& index) {
  return Bytes(index.begin(), index.end() - static_cast<long>(kIndexTrailerSize));
}

static uint64_t fixed_clock() { return 133000000000000000ULL; }

// An index entry as the writer writes it.
static Bytes entry_bytes(const char* name, uint32_t stored_size, uint32_t first_chunk, uint32_t chunk_count) {
  FILE* out = tmpfile();
  ZdxEntryInfo info;
  info.stored_size = stored_size;
  info.first_chunk = first_chunk;
  info.chunk_count = chunk_count;
  info.time_1 = info.time_2 = info.time_3 = fixed_clock();
  write_zdx_entry_to(out, name, info);
  Bytes bytes = stream_bytes(out);
  fclose(out);
  return bytes;
}

static Bytes header_bytes(uint32_t version, uint32_t chunk_size, uint32_t total, uint32_t files) {
  FILE* out = tmpfile();
  ZdxHeader header;
  header.version = version;
  header.chunk_size = chunk_size;
  header.total_chunks = total;
  header.file_count = files;
  set_build_stamps(header, fixed_clock());
  write_zdx_header(out, header);
  Bytes bytes = stream_bytes(out);
  fclose(out);
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  mkdir(argv[1], 0777);
  corpus = std::filesystem::absolute(argv[1]).string();
  BuildOptions options;
  options.clock = fixed_clock;

  // A pair built from a small tree, and DAT files of its files.
  char tree[] = "/tmp/vorlix_seeds.XXXXXX";
  if (mkdtemp(tree) == nullptr || chdir(tree) != 0) return 2;
  make_dirs("a");
  write_file("a/b.txt", bytes_of("abc"));
  write_file("c.bin", text_bytes(1500, 3));
  write_file("empty.txt", Bytes());
  FILE* store = tmpfile();
  FILE* index = tmpfile();
  build_archive(store, index, nullptr, options);
  Bytes built_store = stream_bytes(store);
  Bytes built_index = cut_trailer(stream_bytes(index));
  put("extract_pair", "built", pair_input(0, built_index, built_store));
  // The update target deletes the .txt entries instead (bit 5).
  put("extract_pair", "built-delete-txt", pair_input(32, built_index, built_store));
  put("extract_pair", "built-over-existing-files", pair_input(2, built_index, built_store));
  put("extract_pair", "built-over-existing-files-overwrite-all", pair_input(3, built_index, built_store));
  // The same over the files already there, with scripted answers (bits 2-4 of the option byte):
  // one yes, no then yes, a line too long for one answer, no then all.
  put("extract_pair", "built-over-existing-files-yes", pair_input(2 | 1 << 2, built_index, built_store));
  put("extract_pair", "built-over-existing-files-no-yes", pair_input(2 | 2 << 2, built_index, built_store));
  put("extract_pair", "built-over-existing-files-long-answer", pair_input(2 | 5 << 2, built_index, built_store));
  put("extract_pair", "built-over-existing-files-no-all", pair_input(2 | 6 << 2, built_index, built_store));
  put("index_entry", "built", built_index);
  for (const char* file : {"a/b.txt", "c.bin", "empty.txt"}) {
    FILE* dat = tmpfile();
    build_archive(dat, nullptr, file, options);
    Bytes bytes = stream_bytes(dat);
    std::string name = std::string(strrchr(file, '/') != nullptr ? strrchr(file, '/') + 1 : file) + ".dat";
    put("extract_dat", name, bytes);
    put("member_decode", name, bytes);
  }

  // A tree of many entries in a few folders, the names of the files already there among them, and
  // a member large enough to have its line printed first: the pipeline holds many entries at once
  // and their questions come in its middle. Every question is answered yes, one by one.
  {
    char many_tree[] = "/tmp/vorlix_seeds_many.XXXXXX";
    if (mkdtemp(many_tree) == nullptr || chdir(many_tree) != 0) return 2;
    for (const char* folder : {"a", "d", "m", "x"}) make_dirs(folder);
    for (int i = 0; i < 48; i++) {
      std::string name = std::string(1, "admx"[i % 4]) + "/f" + std::to_string(i) + ".txt";
      write_file(name, text_bytes(static_cast<size_t>(i * 13 % 200), static_cast<unsigned>(i)));
    }
    for (const char* name : {"x/y.txt", "a/b.txt", "c.bin", "d/x", "empty.txt"}) write_file(name, bytes_of(name));
    write_file("m/large.bin", text_bytes(200000, 7));
    FILE* many_store = tmpfile();
    FILE* many_index = tmpfile();
    build_archive(many_store, many_index, nullptr, options);
    Bytes input = pair_input(2 | 4 << 2, cut_trailer(stream_bytes(many_index)), stream_bytes(many_store));
    put("extract_pair", "many-over-existing-files-yes-each", input);
    fclose(many_store);
    fclose(many_index);
    if (chdir(tree) != 0) return 2;
    std::filesystem::remove_all(many_tree);
  }

  // A chain that jumps back and forth: 5 -> 2 -> 9, in a store of ten chunks, the member's third
  // chunk partly filled.
  {
    Bytes member = member_of(text_bytes(150, 1));
    const uint32_t chunk = static_cast<uint32_t>(member.size() / 3 + 1);
    const uint32_t chain[] = {5, 2, 9};
    Bytes chunks[10];
    for (uint32_t k = 0; k < 10; k++) chunks[k] = zpk_chunk_bytes(k + 1, k == 0 ? 0 : k - 1, Bytes(), chunk);
    for (uint32_t j = 0; j < 3; j++) {
      size_t from = j * chunk, to = std::min(member.size(), from + chunk);
      Bytes piece(member.begin() + static_cast<long>(std::min(from, member.size())),
                  member.begin() + static_cast<long>(to));
      chunks[chain[j]] = zpk_chunk_bytes(j < 2 ? chain[j + 1] : 10, 0, piece, chunk);
    }
    Bytes jumping_store;
    for (const Bytes& c : chunks) append(jumping_store, c);
    Bytes jumping_index = header_bytes(1, chunk, 10, 1);
    append(jumping_index, entry_bytes("maps\\jump.fx", static_cast<uint32_t>(member.size()), 5, 3));
    put("extract_pair", "jumping-chain", pair_input(0, jumping_index, jumping_store));
  }

  // Chains that come back to a chunk they have read and would go round for billions of chunks:
  // each must cost no more than its store and what it writes.
  {
    // A complete empty member laid one byte per chunk, its last chunk linked to itself; the
    // member ends after 32 bytes (352 bytes of archive in all).
    Bytes member = member_of(Bytes());
    Bytes store;
    for (size_t k = 0; k < member.size(); k++)
      append(store, zpk_chunk_bytes(static_cast<uint32_t>(k + 1 < member.size() ? k + 1 : k),
                                    static_cast<uint32_t>(k == 0 ? 0 : k - 1), Bytes{member[k]}, 1));
    Bytes index = header_bytes(1, 1, static_cast<uint32_t>(member.size()), 1);
    append(index, entry_bytes("e", UINT32_MAX, 0, UINT32_MAX));
    put("extract_pair", "loop-empty-member-byte-chunks", pair_input(0, index, store));
    // The same chain, one chunk more than the member's size allows: the guard's verdict.
    Bytes guarded = header_bytes(1, 1, static_cast<uint32_t>(member.size()), 1);
    append(guarded, entry_bytes("e", 100000, 0, 100002));
    put("extract_pair", "loop-guard-past-the-member", pair_input(0, guarded, store));

    // A self-linked chunk of "x": contents as they stand, written until the file can take no more.
    Bytes x_index = header_bytes(1, 1, 1, 1);
    append(x_index, entry_bytes("x.bin", UINT32_MAX, 0, UINT32_MAX));
    put("extract_pair", "loop-self-linked-x", pair_input(0, x_index, zpk_chunk_bytes(0, 0, bytes_of("x"), 1)));

    // A member whose deflate data goes on in stored blocks, the last chunk one block linked to
    // itself: the decoder takes input to the member's end.
    const uint32_t chunk = 64;
    auto stored_block = [](uint32_t length) {
      Bytes out{0x00};  // not the last block, stored
      append_le16(out, length);
      append_le16(out, ~length & 0xFFFF);
      append(out, text_bytes(length, length));
      return out;
    };
    Bytes first(kMemberHeaderSize);
    write_member_header(first.data(), UINT32_MAX);
    append(first, stored_block(chunk - kMemberHeaderSize - 5));
    Bytes block = stored_block(chunk - 5);
    Bytes blocks_store = zpk_chunk_bytes(1, 0, first, chunk);
    append(blocks_store, zpk_chunk_bytes(1, 0, block, chunk));
    Bytes blocks_index = header_bytes(1, chunk, 2, 1);
    append(blocks_index, entry_bytes("blocks.bin", UINT32_MAX, 0, (UINT32_MAX / chunk) + 1));
    put("extract_pair", "loop-stored-blocks", pair_input(0, blocks_index, blocks_store));

    // Empty stored blocks for ever, the loop starting inside one: the decoder takes every byte
    // and makes nothing.
    const uint32_t empty_chunk = 25;
    Bytes empty_first(kMemberHeaderSize);
    write_member_header(empty_first.data(), UINT32_MAX);
    append(empty_first, Bytes{0x00, 0x00, 0x00});
    Bytes empty_loop;
    for (int i = 0; i < 5; i++) append(empty_loop, Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00});
    Bytes empty_store = zpk_chunk_bytes(1, 0, empty_first, empty_chunk);
    append(empty_store, zpk_chunk_bytes(1, 0, empty_loop, empty_chunk));
    Bytes empty_index = header_bytes(1, empty_chunk, 2, 1);
    append(empty_index, entry_bytes("nothing.bin", UINT32_MAX, 0, UINT32_MAX / empty_chunk + 1));
    put("extract_pair", "loop-empty-stored-blocks", pair_input(0, empty_index, empty_store));
  }

  // Names of every kind in one index over a store of one chunk of 512 bytes: two entries of the
  // same name (option byte 1 answers "all"), names that lead outside, a version other than 1 and
  // a member without the magic.
  {
    Bytes member = member_of(bytes_of("hello"));
    Bytes one_store = zpk_chunk_bytes(1, 0, member, kBuildChunkSize);
    Bytes raw_store = zpk_chunk_bytes(1, 0, text_bytes(40, 2), kBuildChunkSize);
    const char* names[] = {"x\\y.txt",   "x/y.txt",     "..\\up.txt",    "a\\..\\..\\up.txt",
                           "\\root.txt", "C:drive.txt", "...\\dots.txt", "\xC3\xA9t\xC3\xA9.txt"};
    Bytes names_index = header_bytes(2, kBuildChunkSize, 1, 8);
    for (const char* name : names) append(names_index, entry_bytes(name, static_cast<uint32_t>(member.size()), 0, 1));
    put("extract_pair", "names", pair_input(0, names_index, one_store));
    put("extract_pair", "names-overwrite-all", pair_input(1, names_index, one_store));
    put("extract_pair", "names-yes", pair_input(1 << 2, names_index, one_store));
    Bytes raw_index = header_bytes(1, kBuildChunkSize, 1, 1);
    append(raw_index, entry_bytes("raw.bin", 40, 0, 1));
    put("extract_pair", "raw-member", pair_input(0, raw_index, raw_store));
  }

  // Many entries sharing one small member, with large ones far into the index (past the first
  // few thousand entries, extraction and the test plan those before their walk reaches them, and
  // start them at once): a name that meets an earlier one case-folded, a large member under an
  // earlier file's name and beside a folder spelled otherwise, and sizes claimed beyond the store.
  // The same index cut inside an entry among the large ones, and with a count of entries beyond
  // those it holds. (These inputs are longer than the other seeds: the pair targets run with a
  // larger bound on an input's length.)
  {
    Bytes member = member_of(bytes_of("hello"));
    Bytes store = zpk_chunk_bytes(1, 0, member, kBuildChunkSize);
    const uint32_t small = static_cast<uint32_t>(member.size());
    const uint32_t large = 5u << 20;
    Bytes entries;
    uint32_t count = 0;
    auto add = [&](const std::string& name, uint32_t stored) {
      append(entries, entry_bytes(name.c_str(), stored, 0, 1));
      count++;
    };
    const int walked = 2100;  // entries the walk hands out before it looks ahead, and a few
    for (int i = 0; i < walked; i++) add(std::string(i % 2 ? "p" : "q") + "\\" + std::to_string(i), small);
    for (int i = 0; i < 60; i++) add(std::string(i % 2 ? "a" : "b") + "\\f" + std::to_string(i) + ".txt", small);
    add("A\\F5.TXT", small);
    add("a\\f7.txt\\inner.bin", large);
    add("B\\late.bin", large + 1);
    size_t cut_at = entries.size() + 9;
    add("b\\LATE.bin", large);
    add("c.bin", 0xFFFFFFF0u);
    add("d\\x", large);
    for (int i = 0; i < 4; i++) add("e\\g" + std::to_string(i) + ".txt", small);
    Bytes index = header_bytes(1, kBuildChunkSize, 1, count);
    append(index, entries);
    put("extract_pair", "ahead-large-late", pair_input(0, index, store));
    put("extract_pair", "ahead-large-late-over-existing-files-all", pair_input(3, index, store));
    put("extract_pair", "ahead-large-late-over-existing-files-yes-each", pair_input(2 | 4 << 2, index, store));
    Bytes cut = header_bytes(1, kBuildChunkSize, 1, count);
    append(cut, Bytes(entries.begin(), entries.begin() + static_cast<long>(cut_at)));
    put("extract_pair", "ahead-large-index-cut", pair_input(0, cut, store));
    Bytes beyond = header_bytes(1, kBuildChunkSize, 1, count + 100);
    append(beyond, entries);
    put("extract_pair", "ahead-large-count-beyond", pair_input(0, beyond, store));

    // Members enough for many batches of the test, a few of them bad (a chunk past the store, a
    // size beyond it) and two large enough for an item of their own, one far into the index.
    Bytes many;
    const uint32_t many_count = 2300;
    for (uint32_t i = 0; i < many_count; i++) {
      std::string name = std::to_string(i);
      uint32_t stored = i == 150 || i == 2200 ? large : i % 37 == 5 ? small + 600 : small;
      append(many, entry_bytes(name.c_str(), stored, i % 53 == 7 ? 9 : 0, 1));
    }
    Bytes many_index = header_bytes(1, kBuildChunkSize, 1, many_count);
    append(many_index, many);
    put("extract_pair", "many-small-shared-member", pair_input(0, many_index, store));
  }

  // Stored names the builder would not write: U+00AA, a surrogate pair, unpaired surrogates and
  // the longest name.
  {
    Bytes odd_index = zdx_header_bytes(1, kBuildChunkSize, 0, 5);
    const std::u16string names[] = {u"\u00aa\u00e9\u4e2d", u"\U0001F600.txt",
                                    std::u16string(1, char16_t(0xD800)) + u"x",
                                    u"a" + std::u16string(1, char16_t(0xDC00)), std::u16string(255, u'n')};
    for (const std::u16string& name : names) {
      append(odd_index, zdx_name_bytes(name));
      append(odd_index, zdx_info_bytes(35, 0, 1));
    }
    put("index_entry", "odd-names", odd_index);
    put("extract_pair", "odd-names",
        pair_input(0, odd_index, zpk_chunk_bytes(1, 0, member_of(bytes_of("abc")), kBuildChunkSize)));
  }

  // Members whose gzip header has optional fields: extra, name, comment and header CRC.
  {
    Bytes contents = text_bytes(300, 4);
    Bytes plain = member_of(contents);
    Bytes deflated(plain.begin() + kMemberHeaderSize, plain.end());
    Bytes with_fields(plain.begin(), plain.begin() + kMemberHeaderSize);
    with_fields[15] = 0x02 | 0x04 | 0x08 | 0x10;
    append_le16(with_fields, 3);
    append(with_fields, bytes_of("xyz"));
    append(with_fields, bytes_of("name.txt"));
    with_fields.push_back(0);
    append(with_fields, bytes_of("a comment"));
    with_fields.push_back(0);
    append_le16(with_fields, 0xBEEF);
    append(with_fields, deflated);
    put("member_decode", "optional-fields", with_fields);
    put("extract_dat", "optional-fields", with_fields);
    put("member_decode", "raw", text_bytes(20, 5));
  }

  // The matcher: name, a zero byte, pattern.
  const char* matches[][2] = {{"anrs\\x.fx", "*.fx"},
                              {"ANRS\\X.FX", "*.fx"},
                              {"aab", "*ab"},
                              {"abab", "*ab"},
                              {"a.fx.fx", "*.fx"},
                              {"abc", "a?c"},
                              {"abc", "abc**"},
                              {"", "?"},
                              {"anrs/10359.ani", "anrs\\*"},
                              {"maps\\deep\\level.fx", "*\\*e?e*.f?"}};
  for (size_t i = 0; i < sizeof matches / sizeof matches[0]; i++) {
    Bytes input = bytes_of(matches[i][0]);
    input.push_back(0);
    append(input, bytes_of(matches[i][1]));
    put("wildcard", std::to_string(i), input);
  }

  if (chdir("/") != 0) return 2;
  std::filesystem::remove_all(tree);
  return 0;
}
