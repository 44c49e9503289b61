// Package-private knob of the resampler, for its tests only.
#pragma once

namespace zar::media::internal {

// While on, scalers made afterwards keep to the four-lane loop even where the processor
// offers the eight-lane one, so a test can hold the two side by side.
void ScaleNarrowOnly(bool on);

}  // namespace zar::media::internal
