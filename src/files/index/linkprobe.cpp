#include "files/index/linkprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/oserror.h"
#include "platform/fd.h"

namespace zar::files {
namespace {
constexpr std::string_view kMagic = "ZAR-LINK/";
}  // namespace

LinkProbeResult LinkProbe(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return {};
  LinkProbeResult out{0, true};
  std::string_view rest = bytes.substr(kMagic.size());
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return out;
  std::string_view num = rest.substr(0, nl);
  // Accept an explicit '+' as integer parsing conventionally does; from_chars does not.
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc() && end == num.data() + num.size() && !num.empty() && v > 0) out.version = v;
  return out;
}

Result<std::string> readLinkProbeHead(const std::string& path) {
  // Non-blocking so that a pipe given by mistake cannot hang the probe.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  std::string buf(kLinkProbeHead, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.Get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

bool ProbeManagedLinkFile(const std::string& path) {
  auto head = readLinkProbeHead(path);
  return head && LinkProbe(*head).is_link;
}

}  // namespace zar::files
