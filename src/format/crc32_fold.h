// CRC-32 (the gzip trailer's) by carry-less multiplication, where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes that crc32_fold takes at least, and the multiple it takes.
inline constexpr size_t kCrc32FoldMinimum = 64;
inline constexpr size_t kCrc32FoldStep = 16;

// The ways of folding, each needing more of the processor than the one before.
enum class Crc32Folding {
  none,   // no carry-less multiplication: zlib's tables
  lanes,  // 128-bit registers
  wide,   // 512-bit registers
};

// The widest way this processor has, chosen once.
Crc32Folding crc32_folding();

// The CRC-32 of the bytes before (crc, 0 to begin) and these, folded the given way (one this
// processor has, not none): count is at least kCrc32FoldMinimum and a multiple of kCrc32FoldStep.
uint32_t crc32_fold(Crc32Folding way, uint32_t crc, const uint8_t* bytes, size_t count);
