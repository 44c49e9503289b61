// Package-private: moving one file or tree to a place where nothing is, for the movers
// of the engine (relocation, sidecars). Paths are absolute; containment is the caller's.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::app {

// Set on the error of moveEntry when the copy is complete at dst but the source could
// not be removed: both stay, and the caller must say so rather than undo blindly.
inline const Sentinel ErrSourceLeftBehind{"source could not be removed after copying"};

// Moves src to dst without replacing anything: a rename within one volume (falling back
// to copy then delete when the system reports a cross-device move), and always a full
// copy then delete across volumes. A failed copy leaves no partial dst behind.
Status moveEntry(const std::string& src, const std::string& dst, bool same_volume);

// Creates abs exclusively with mode and writes data. An entry already there fails with
// an error that Is(base::ErrExist); a failed write removes the new file again, a failed
// close leaves it.
Status writeNewFile(const std::string& abs, std::string_view data, mode_t mode);

}  // namespace zar::app
