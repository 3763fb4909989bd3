// The build without libdeflate: the member decoder always uses zlib.
#include "format/fast_inflate.h"

bool fast_inflate(FastInflater&, const uint8_t*, size_t, uint8_t*, size_t, size_t*) { return false; }
