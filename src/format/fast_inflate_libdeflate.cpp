// The fast decoder over libdeflate.
#include <libdeflate.h>

#include "format/fast_inflate.h"

// Decodes in one call, with a decompressor made on first use and reused through the caller's
// state.
bool fast_inflate(FastInflater& inflater, const uint8_t* input, size_t length, uint8_t* output, size_t room,
                  size_t* produced) {
  if (inflater.state == nullptr) {
    inflater.state = libdeflate_alloc_decompressor();
    if (inflater.state == nullptr) return false;
  }
  size_t used = 0;
  // Because produced is not null, a stream shorter than room still succeeds; bad data or too
  // little room does not.
  libdeflate_result result = libdeflate_deflate_decompress_ex(
      static_cast<libdeflate_decompressor*>(inflater.state), input, length, output, room, &used, produced);
  return result == LIBDEFLATE_SUCCESS;
}
