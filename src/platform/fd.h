// Pipes and the few whole-buffer reads and writes the process layer needs on them, over
// the owned descriptor of base/fd.h. The free functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace zar::platform {

using base::Fd;

// Both ends of a pipe, close-on-exec so no child inherits them by accident.
struct PipeEnds {
  Fd read;
  Fd write;
};

// A new pipe with O_CLOEXEC on both ends.
Result<PipeEnds> MakePipe();
// Reads until end of file; fails once more than limit bytes arrive.
Result<std::string> ReadAll(const Fd& fd, std::size_t limit);
// Writes all of data, retrying short writes and EINTR.
Status WriteAll(const Fd& fd, std::string_view data);

}  // namespace zar::platform
