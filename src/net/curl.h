// The transfer layer of remote sync's network transports: requests of any method over
// HTTP, HTTPS and FTP, made with libcurl, which is opened on the first request (so a
// command that never syncs maps none of it). A request body streams from a source of
// known length that can go back to its start for a resend; an answer's body streams
// into a sink. Every connection goes through the dial policy (net/dialpolicy.h): the
// name is resolved here, each of its addresses checked and only checked addresses
// dialled, and every socket libcurl opens later (FTP data connections too) is checked
// again. Redirects are never followed, proxies from the environment are never used,
// and TLS always verifies the peer and its host name against the system trust store.
//
// A session is one libcurl handle: it keeps its connections between requests, so the
// requests of one adapter reuse them. A session is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace zar::net {

// A request body read from its start; Rewind goes back to it when libcurl sends the
// body again (an answer that came before the body was through).
class TransferBody {
 public:
  virtual ~TransferBody() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* out, size_t n) = 0;
  virtual Status Rewind() = 0;
};

// Where the body of a successful (2xx) answer goes.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // Called while an FTP request waits for its peer, with nothing to read yet: one
  // piece of the caller's own work when one is ready, answering whether it did one.
  // Waiting for the server's next reply is time the caller's thread has anyway.
  virtual bool Idle() { return false; }
};

struct TransferLimits {
  // The whole exchange; 0: none beyond the context's deadline.
  std::chrono::milliseconds Total{0};
  // From the last byte of the request to the answer's header.
  std::chrono::milliseconds Headers{60000};
  // The TCP connection and the TLS handshake.
  std::chrono::milliseconds Handshake{15000};
  // No byte moved either way for this long ends the transfer; 0: no such limit.
  std::chrono::milliseconds Stall{60000};
};

struct SessionOptions {
  TransferLimits Limits;
  // FTP sign-in.
  std::string Username;
  std::string Password;
  // FTP: AUTH TLS before the sign-in, data connections protected, TLS 1.2 at least.
  bool RequireTLS = false;
};

struct TransferRequest {
  std::string Method = "GET";  // HTTP only
  std::string URL;             // http://, https:// or ftp://, escaped as it is to be sent
  Header Headers;              // HTTP request header lines; a "Host" here replaces libcurl's
  TransferBody* Body = nullptr;  // null: no body
  int64_t BodySize = 0;
  TransferSink* Sink = nullptr;  // null: a successful answer's body is kept in the response
  // The most body bytes kept in the response (the body of an answer that is no success
  // always goes there); a longer body sets BodyExceeded.
  size_t MaxBody = 1 << 20;
  // FTP: commands sent on the control connection before the transfer, their replies in
  // the response's Replies; with CommandsOnly nothing is transferred. Their paths, like
  // a URL's, are read from the login folder: the session never changes folder.
  std::vector<std::string> Commands;
  bool CommandsOnly = false;
  // FTP: commands sent only once the transfer has succeeded (its closing reply came),
  // on the same request, their replies after the transfer's.
  std::vector<std::string> PostCommands;
  // FTP: the listing command for a folder URL ("MLSD", "LIST"); empty: a file transfer,
  // an upload when Body is set.
  std::string ListCommand;
  // FTP: a new control connection (signed in again) in place of the session's current one.
  bool FreshConnection = false;
  // FTP: a download asks no SIZE first; its end is the server's closing reply alone.
  bool WithoutSize = false;
  // HTTP: the body goes at once, without "Expect: 100-continue" and the wait for an
  // interim answer that some front ends never send.
  bool WithoutExpect = false;
};

struct TransferResponse {
  int Status = 0;          // the HTTP status, or the last FTP reply code
  std::string StatusText;  // the HTTP reason phrase as sent (may be empty)
  Header Headers;
  std::string Body;
  bool BodyExceeded = false;
  std::vector<std::string> Replies;  // FTP: the server's reply lines, in order
};

class TransferSession {
 public:
  // A session; the first one loads libcurl ("libcurl.so.4 unavailable: ..." without it).
  static Result<std::unique_ptr<TransferSession>> Open(SessionOptions opts = {});
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  // One request. Failures to reach or speak to the peer (lookup, a refused address,
  // connect, TLS, a limit, ctx ending, a body or sink error) are errors; every HTTP
  // status is an answer. An FTP command or transfer the server refuses is an error
  // that carries its reply, with the replies so far in the response it leaves behind.
  Result<TransferResponse> Do(const base::Context& ctx, const TransferRequest& req);

  // The FTP replies of the last request, also when it failed.
  const std::vector<std::string>& LastReplies() const;

  struct impl;

 private:
  explicit TransferSession(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace zar::net
