// The sentinel errors of the file index for path, file and upload failures. Each is a
// fixed text compared by identity (err.Is(ErrNotFound)), also through wrappers.
// Immutable; safe to use from any thread.
#pragma once

#include "base/error.h"

namespace zar::files {

inline const Sentinel ErrPathEscapes{"path escapes project root"};
inline const Sentinel ErrInvalidZarPath{"invalid zar path"};
inline const Sentinel ErrInvalidStoredZarPath{"invalid stored zar path"};
inline const Sentinel ErrReservedPath{"path is reserved by zar"};
// Always returned wrapped as "unknown volume: <id>".
inline const Sentinel ErrUnknownVolume{"unknown volume"};
inline const Sentinel ErrNotFound{"file not found"};
inline const Sentinel ErrIsDirectory{"is a directory"};
inline const Sentinel ErrNotDirectory{"destination is not a directory"};
// A new entry may not take an occupied name.
inline const Sentinel ErrDestinationExists{"destination already exists"};
inline const Sentinel ErrProjectRoot{"the project root itself cannot be changed"};
// Always returned wrapped, with the reason after the text.
inline const Sentinel ErrUnusableName{"unusable name"};
inline const Sentinel ErrNotRegular{"not a regular file"};

// Checks of raster and WAV uploads.
inline const Sentinel ErrNotStillImage{"not a still image"};
inline const Sentinel ErrNotRaster{"not a JPEG, PNG or WebP"};
inline const Sentinel ErrTooLargeWhole{"file is too large to send whole"};
inline const Sentinel ErrNotWavPath{"not a WAV path"};
inline const Sentinel ErrNotWav{"not a WAV"};

}  // namespace zar::files
