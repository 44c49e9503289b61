// libFuzzer target: the job worker protocol from both ends. The bytes are what a
// worker child reads (calls, served by a runner that answers from the request), and
// what the pool reads from a child (a hello and replies). Whatever the child was sent,
// everything it wrote must read back on the pool's side.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "jobs/protocol.h"
#include "roundtrip.h"

namespace {

class EchoRunner final : public zar::jobs::Runner {
 public:
  zar::Result<zar::jobs::Result> Run(const zar::base::Context&, zar::jobs::Request req) override {
    if (req.Kind.empty()) return zar::Fail("no kind");
    zar::jobs::Result r;
    r.Data = req.Path;
    r.Type = req.Kind;
    r.Width = req.MaxEdge;
    r.Height = req.Page;
    r.Duration = static_cast<double>(req.DPI);
    return r;
  }
};

// A descriptor that reads text from its start.
int readerOf(std::string_view text) {
  int fd = ::memfd_create("zar-fuzz-protocol", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

// Reads every value of text the way the pool reads a child: a hello, then replies.
// Returns false at the first value that is not one.
bool readAsPool(std::string_view text) {
  int fd = readerOf(text);
  zar::jobs::ValueReader in(fd);
  zar::jobs::Hello hello;
  bool ok = static_cast<bool>(in.Read(hello));
  for (int i = 0; ok && i < 1000; ++i) {
    zar::jobs::Reply reply;
    auto st = in.Read(reply);
    if (!st) {
      ok = st.error().Is(zar::jobs::ErrEndOfInput);
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  readAsPool(bytes);

  int fd = readerOf(bytes);
  EchoRunner runner;
  std::ostringstream out;
  (void)zar::jobs::Serve(zar::base::Context::Background(), fd, out, runner);
  ::close(fd);
  if (!readAsPool(out.str())) zar::fuzz::Broken("the pool cannot read what a worker wrote", out.str());
  return 0;
}
