#include "net/tcpdial.h"

#include <fcntl.h>

#include <atomic>

#include "net/client_conn.h"
#include "net/dial_internal.h"
#include "net/dialpolicy.h"

namespace zar::net {

Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                         std::chrono::milliseconds timeout) {
  std::shared_ptr<const TestDialSeam> seam = std::atomic_load(&internal::testDialSeamSlot());
  internal::conn c(ctx, internal::SteadyClock::now() + timeout);
  c.setDeadline(internal::SteadyClock::now() + timeout, internal::ErrConnectTimeout);
  ZAR_CHECK(c.dial(host, port, [](std::string_view, std::string_view ip) { return CheckDialAddress(ip); },
                   seam.get()));
  base::Fd fd(c.release().fd);
  const int flags = ::fcntl(fd.Get(), F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace zar::net
