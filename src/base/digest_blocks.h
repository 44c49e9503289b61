// The compression functions behind hash.h, kept apart so tests can hold the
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

// Runs the MD5 compression over blocks 64-byte blocks at data, updating state[4].
void Md5Blocks(uint32_t state[4], const unsigned char* data, size_t blocks);

}  // namespace zar::base::digest
