// The compression and folding functions behind hash.h, kept apart so tests can hold the
// processor's SHA extensions against the portable code on the same input.
// Pure functions over caller-owned state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zar::base::digest {

// Runs the SHA-256 compression over blocks 64-byte blocks at data, updating state[8].
void Sha256Blocks(uint32_t state[8], const unsigned char* data, size_t blocks);
// The same in plain C++, whatever the processor offers.
void Sha256BlocksPortable(uint32_t state[8], const unsigned char* data, size_t blocks);
// True when this processor has the SHA extensions Sha256Blocks uses when it can.
bool HasShaExtensions();
// The same with those extensions; only call it when HasShaExtensions() is true.
void Sha256BlocksShaExt(uint32_t state[8], const unsigned char* data, size_t blocks);

// True when this processor multiplies without carries (PCLMULQDQ with SSE4.1).
bool HasCarrylessMultiply();
// The bit-reflected IEEE CRC-32 register after n bytes at data, from state; the register
// is neither inverted before nor after. n is a multiple of 16 and at least 64; only call
// it when HasCarrylessMultiply() is true.
uint32_t Crc32FoldCarryless(uint32_t state, const unsigned char* data, size_t n);

// Runs the MD5 compression over blocks 64-byte blocks at data, updating state[4].
void Md5Blocks(uint32_t state[4], const unsigned char* data, size_t blocks);

}  // namespace zar::base::digest
