// libFuzzer target: tar archives through the reader of .tar.gz streams (the plugin
// bundles and exports read back): input that does not start as gzip is gzipped first,
// so the tar headers themselves (pax records, long names, sizes, type flags) are what
// varies. Every entry's data is read to its end, bounded in all.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/targz.h"

namespace {

std::string gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool gzipped = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string stream = gzipped ? std::string(bytes) : gzip(bytes);
  int fd = memfd_create("zar-fuzz-tar", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < stream.size();) {
    ssize_t n = ::write(fd, stream.data() + off, stream.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  if (auto r = zar::base::TarGzReader::Open(fd)) {
    size_t budget = size_t{64} << 20;
    char buf[65536];
    for (int entries = 0; entries < 100000 && budget > 0; entries++) {
      auto next = (*r)->Next();
      if (!next || !*next) break;
      while (budget > 0) {
        auto n = (*r)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        budget -= std::min(budget, *n);
      }
    }
  }
  ::close(fd);
  return 0;
}
