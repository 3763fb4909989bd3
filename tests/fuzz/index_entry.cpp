// Fuzz target: the index header and entries read from any bytes, and every name read written
// back and read again unchanged.
#include <cstdlib>
#include <cstring>

#include "core/failure.h"
#include "format/archive_format.h"
#include "fuzz_harness.h"
#include "platform/platform.h"
#include "record_util.h"

struct IndexRun {
  FILE* index;
};

// Writes the entry with the index writer and reads it back: the same name and info.
static void check_round_trip(const ZdxEntry& entry) {
  uint16_t units[kNameUnitsMax];
  if (encode_entry_name(entry.name, units) == 0)
    harness_fault("a name read from an index cannot be written back:", entry.name);
  char* bytes = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&bytes, &length);
  write_zdx_entry_to(out, entry.name, entry.info);
  fclose(out);
  FILE* in = fmemopen(bytes, length, "rb");
  ZdxEntry again;
  if (failed(read_zdx_entry(in, &again))) harness_fault("an entry written cannot be read back:", entry.name);
  fclose(in);
  free(bytes);
  if (strcmp(again.name, entry.name) != 0) harness_fault("a name changed on its way back:", entry.name);
  if (again.info.stored_size != entry.info.stored_size || again.info.first_chunk != entry.info.first_chunk ||
      again.info.chunk_count != entry.info.chunk_count || again.info.time_1 != entry.info.time_1 ||
      again.info.time_2 != entry.info.time_2 || again.info.time_3 != entry.info.time_3)
    harness_fault("an entry's info changed on its way back");
}

static int read_index(void* context) {
  FILE* index = static_cast<IndexRun*>(context)->index;
  ZdxHeader header;
  Failure read = read_zdx_header(index, &header);
  if (failed(read)) return end_of(DriverResult(read, nullptr));
  // Each entry takes at least 38 bytes, so the end of the input ends the walk.
  for (uint32_t i = 0; i < header.file_count; i++) {
    ZdxEntry entry;
    read = read_zdx_entry(index, &entry);
    if (failed(read)) return end_of(DriverResult(read, nullptr));
    size_t length = strnlen(entry.name, sizeof entry.name);
    if (length == sizeof entry.name) harness_fault("a name read has no terminator in its room");
    static uint16_t any_length[kNameUtf8Room];
    if (utf8_to_utf16(entry.name, any_length, kNameUtf8Room) == 0)
      harness_fault("a name read is not UTF-8:", entry.name);
    check_round_trip(entry);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness_init();
  IndexRun run;
  run.index = stream_of(data, size);
  run_guarded(read_index, &run);
  fclose(run.index);
  return 0;
}
