// Signed hub requests, one implementation for both sides: the client signs every
// outgoing request with its person key and its device key, and the hub's gate verifies
// both signatures (Store::VerifyRequest, declared in store.h) before any handler runs.
// A verified request carries the Credentials that only verification can attach; the
// handlers then ask the store whether that device may read, write or manage a room.
// The functions here touch nothing but the request they are given.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/records.h"

namespace zar::hub {

// Names this signing scheme and its version: the X-Zar-Hub-Auth header, line 1 of
// every signed message and the hub's capabilities answer carry it.
inline constexpr std::string_view HubAuthScheme = "zar-hub-ed25519-v1";
static_assert(HubAuthScheme.size() == 18);

// The verified identity of a request: the two public keys, 64 lowercase hex digits each,
// exactly as they arrived.
struct Credentials {
  std::string PersonKey;
  std::string DeviceKey;
};

// One HTTP request as signing and verification see it. The hub's gate fills one from
// the request it received, the client from the request it is about to send, so both
// build the signed message from the same fields.
class Request {
 public:
  std::string Method;    // as sent: "GET", "PUT", ...
  std::string RawPath;   // the escaped path
  std::string RawQuery;  // without the "?"
  // In the order they came; names compared without regard to ASCII case.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Reads the next part of the body into buf, 0 at its end; empty when there is no body.
  std::function<Result<size_t>(char* buf, size_t n)> Body;

  // The request target of the signed message: the escaped path ("/" when empty), then
  // "?" and the raw query when there is one.
  std::string Target() const;
  // The first value of the header, or "" when it is absent.
  std::string_view Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
  // Replaces every value of the header with value.
  void SetHeader(std::string_view name, std::string_view value);

 private:
  friend class Store;
  friend Result<Credentials> CredentialsFromRequest(const Request& req);
  // Set by Store::VerifyRequest alone, so a handler can trust it.
  std::optional<Credentials> verified_;
};

// The 13-line message both signatures cover, for a request and its body bytes.
Result<std::string> RequestMessage(const Request& req, std::string_view body);

// Sets the scheme's headers (replacing earlier values) and both signatures. The method,
// target, room header, Content-Type and Content-Range must already be set, and body must
// be exactly the bytes that will be sent; nothing signed may change afterwards. The keys
// are 64-byte Ed25519 private keys (seed, then public key).
Status SignRequest(Request& req, std::string_view body, std::string_view audience, std::string_view person_key,
                   std::string_view device_key);

// Strict lowercase hex of exactly n bytes: anything that would not re-encode to the very
// same text is "invalid authentication encoding".
Result<std::string> authHex(std::string_view text, size_t n);

// The identity a verified request carries, or "verified identity required".
Result<Credentials> CredentialsFromRequest(const Request& req);
// The X-Zar-Multiplayer-Room header, trimmed; blank gives "room header required".
Result<std::string> RoomFromRequest(const Request& req);
// The author keys of a changeset, trimmed.
Credentials credentialsFromChangeset(const Changeset& cs);
// The text a client is shown for an authorisation error.
std::string authErrorMessage(const Error& err);

}  // namespace zar::hub
