// A plain TCP connection for a transport that speaks its protocol itself (SSH): the
// same dial policy and test seam as every other connection of remote sync.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace zar::net {

// Connects to host:port. Every address host resolves to is put to CheckDialAddress
// before any is dialled, the test seam's lookup and dialling stand in when installed,
// and connecting fails with "dial tcp: i/o timeout" after timeout. The socket answered
// is blocking, with Nagle's delay off.
Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                         std::chrono::milliseconds timeout);

}  // namespace zar::net
