// CRC-32 by carry-less multiplication: the bytes are folded 64 at a time into four 128-bit lanes
// (in one 512-bit register where the processor has the wide form), which are then folded into one
// and reduced to 32 bits (Barrett). Several times the speed of zlib's tables, which matters where
// every member's contents are checked.
#include "format/crc32_fold.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

#include <immintrin.h>

#define VORLIX_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
#define VORLIX_WIDE_TARGET __attribute__((target("pclmul,sse4.1,avx512f,vpclmulqdq")))

// The CRC-32 polynomial P in the bit-reflected domain: x^(512+32) and x^(512-32) mod P fold a lane
// on by 512 bits (over the three others), x^(128+32) and x^(128-32) mod P by 128 bits, x^64 mod P
// folds 64 bits into 32; then P itself and floor(x^64 / P) for the reduction.
alignas(16) static const uint64_t kFold512[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) static const uint64_t kFold128[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) static const uint64_t kFold64[2] = {0x0163cd6124, 0};
alignas(16) static const uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

Crc32Folding crc32_folding() {
  static const Crc32Folding best = [] {
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) return Crc32Folding::none;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq")) return Crc32Folding::wide;
    return Crc32Folding::lanes;
  }();
  return best;
}

// x folded on by the distance of k, plus next.
VORLIX_FOLD_TARGET static inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The four lanes of the last 64 bytes folded into one, then the 16-byte blocks left (count of
// them), then reduced to the CRC.
VORLIX_FOLD_TARGET static uint32_t finish(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const __m128i* at,
                                          size_t count) {
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; count >= 16; count -= 16, at++) x1 = fold(x1, k, _mm_loadu_si128(at));
  // 128 bits to 64, then to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i t = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), t);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return ~static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

VORLIX_FOLD_TARGET static uint32_t fold_lanes(uint32_t crc, const uint8_t* bytes, size_t count) {
  const __m128i* at = reinterpret_cast<const __m128i*>(bytes);
  __m128i x1 = _mm_xor_si128(_mm_loadu_si128(at), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x2 = _mm_loadu_si128(at + 1);
  __m128i x3 = _mm_loadu_si128(at + 2);
  __m128i x4 = _mm_loadu_si128(at + 3);
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
  for (at += 4, count -= 64; count >= 64; count -= 64, at += 4) {
    x1 = fold(x1, k, _mm_loadu_si128(at));
    x2 = fold(x2, k, _mm_loadu_si128(at + 1));
    x3 = fold(x3, k, _mm_loadu_si128(at + 2));
    x4 = fold(x4, k, _mm_loadu_si128(at + 3));
  }
  return finish(x1, x2, x3, x4, at, count);
}

// The four lanes in one register, folded by one instruction pair.
VORLIX_WIDE_TARGET static uint32_t fold_wide(uint32_t crc, const uint8_t* bytes, size_t count) {
  const long long k0 = static_cast<long long>(kFold512[0]), k1 = static_cast<long long>(kFold512[1]);
  __m512i k = _mm512_set_epi64(k1, k0, k1, k0, k1, k0, k1, k0);
  __m512i x = _mm512_xor_si512(_mm512_loadu_si512(bytes), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, ~crc));
  for (bytes += 64, count -= 64; count >= 64; count -= 64, bytes += 64) {
    __m512i low = _mm512_clmulepi64_epi128(x, k, 0x00);
    __m512i high = _mm512_clmulepi64_epi128(x, k, 0x11);
    x = _mm512_ternarylogic_epi64(low, high, _mm512_loadu_si512(bytes), 0x96);  // the three xored
  }
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, x);
  return finish(lanes[0], lanes[1], lanes[2], lanes[3], reinterpret_cast<const __m128i*>(bytes), count);
}

uint32_t crc32_fold(Crc32Folding way, uint32_t crc, const uint8_t* bytes, size_t count) {
  if (way == Crc32Folding::wide) return fold_wide(crc, bytes, count);
  if (way == Crc32Folding::lanes) return fold_lanes(crc, bytes, count);
  return crc;
}

#else

Crc32Folding crc32_folding() { return Crc32Folding::none; }

uint32_t crc32_fold(Crc32Folding, uint32_t crc, const uint8_t*, size_t) { return crc; }

#endif
