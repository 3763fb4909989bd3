// The input of the pair fuzz targets, shared by the extraction, test and update targets: one
// option byte, the index's length as 4 bytes little-endian (cut to what follows), the index, and
// the chunk store in the bytes after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PairBytes {
  uint8_t options = 0;
  const uint8_t* index = nullptr;
  size_t index_length = 0;
  const uint8_t* store = nullptr;
  size_t store_length = 0;
};

// False when the input is too short to hold the option byte and the length.
inline bool split_pair_input(const uint8_t* data, size_t size, PairBytes* pair) {
  const size_t head = 5;
  if (size < head) return false;
  pair->options = data[0];
  size_t length = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8 |
                  static_cast<size_t>(data[3]) << 16 | static_cast<size_t>(data[4]) << 24;
  size_t rest = size - head;
  if (length > rest) length = rest;
  pair->index = data + head;
  pair->index_length = length;
  pair->store = data + head + length;
  pair->store_length = rest - length;
  return true;
}

// The workers of the run on many: one per processor, or a few threads on a single processor, so
// that the run still goes through the pool.
int many_workers();

// Aborts, showing the first line where they part, unless the two texts are the same.
void require_same(const char* what, const std::string& one, const std::string& many);
