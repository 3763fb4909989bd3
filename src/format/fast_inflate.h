// An optional faster decoder of raw deflate streams into a buffer of known room. The build picks
// fast_inflate_libdeflate.cpp when libdeflate is there, else fast_inflate_none.cpp, which always
// declines. The member decoder uses it first and keeps zlib for everything it declines, so every
// result, message and zlib code stays as zlib gives it.
#pragma once

#include <cstddef>
#include <cstdint>

struct FastInflater {
  void* state = nullptr;  // created on first use, kept for the stream's life
};

// Decodes the raw deflate stream at the start of input into output (room bytes at most). True
// with the decoded length in *produced when the stream ends within the input and fits the room;
// false when the decoder declines for any reason.
bool fast_inflate(FastInflater& inflater, const uint8_t* input, size_t length, uint8_t* output, size_t room,
                  size_t* produced);
