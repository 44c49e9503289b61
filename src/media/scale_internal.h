// Package-private pieces of the resampler, for its tests only.
#pragma once

#include <cstdint>

namespace zar::media::internal {

// While on, scalers made afterwards keep to the four-lane loop even where the processor
// offers the eight-lane one, so a test can hold the two side by side.
void ScaleNarrowOnly(bool on);

// The byte a resampled channel of 0..255 rounds to, as std::lround rounds it.
uint8_t RoundByte(float v);

}  // namespace zar::media::internal
