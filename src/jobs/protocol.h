// The job worker protocol between the pool and a `worker` child: one JSON object per
// line each way. The child greets once (Hello), then answers each Call with one Reply,
// one job at a time; only the text of a job's error crosses the wire. Serve is the
// child side. A ValueReader or a writer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "jobs/runner.h"

namespace zar::jobs {

inline constexpr int64_t kProtocol = 1;

// The input ended in the middle of a value.
inline const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// The kinds every worker child must serve, in the order the hello lists them.
const std::vector<std::string>& Kinds();

// Bytes as standard Base64 with padding on the wire.
struct Base64Bytes {
  std::string bytes;
};
void JsonEncode(json::Writer& w, const Base64Bytes& b);
Status JsonDecode(json::Parser& p, Base64Bytes& b);
bool JsonIsEmpty(const Base64Bytes& b);

struct Hello {
  int64_t Proto = 0;
  std::string Version;
  int64_t PID = 0;
  std::vector<std::string> Kinds;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("proto", &Hello::Proto), json::Field("version", &Hello::Version),
                        json::Field("pid", &Hello::PID), json::Field("kinds", &Hello::Kinds));
  }
};

struct Call {
  uint64_t ID = 0;
  Request Req;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Call::ID), json::Field("req", &Call::Req));
  }
};

struct Reply {
  uint64_t ID = 0;
  Base64Bytes Data;
  std::string Type;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;
  int64_t Bitrate = 0;
  std::string Error;  // the job's error text; present exactly when it failed
  static constexpr auto JsonFields() {
    using json::OmitEmpty;
    return json::Fields(json::Field("id", &Reply::ID), json::Field("data", &Reply::Data, OmitEmpty),
                        json::Field("type", &Reply::Type, OmitEmpty), json::Field("width", &Reply::Width, OmitEmpty),
                        json::Field("height", &Reply::Height, OmitEmpty),
                        json::Field("duration", &Reply::Duration, OmitEmpty),
                        json::Field("bitrate", &Reply::Bitrate, OmitEmpty),
                        json::Field("error", &Reply::Error, OmitEmpty));
  }
};

// The child side: writes the hello, then reads calls from in_fd and answers each on
// out with runner, until the input ends (success, also in the middle of a call). Text
// that is not JSON or not a call, and a failed write, are returned.
Status Serve(const base::Context& ctx, int in_fd, std::ostream& out, Runner& runner);

// Package-private (jobs and its tests).

// Reads a stream of JSON values from a descriptor, with or without white space between
// them and whatever the line breaks; no line length limit beyond kMaxMessage.
class ValueReader {
 public:
  // A message beyond this could not be held in memory alongside its decoded bytes.
  static constexpr size_t kMaxMessage = size_t(2) << 30;
  explicit ValueReader(int fd) : fd_(fd) {}
  // The text of the next value; ErrEndOfInput when the input ended between values,
  // ErrUnexpectedEOF when it ended inside one, a syntax error for text that is not JSON.
  zar::Result<std::string> Next();
  // Next decoded into out (members it does not know are ignored).
  template <class T>
  Status Read(T& out) {
    std::string text = ZAR_TRY(Next());
    return json::Decode(text, out);
  }

 private:
  // Appends what one read gives; false at the end of input.
  zar::Result<bool> fill();
  int fd_;
  std::string buf_;
  size_t pos_ = 0;  // start of the unread text in buf_
};

inline const Sentinel ErrEndOfInput{"EOF"};

// One message as a line: its compact JSON and a line feed.
template <class T>
zar::Result<std::string> messageLine(const T& v) {
  std::string line = ZAR_TRY(json::Encode(v));
  line.push_back('\n');
  return line;
}

}  // namespace zar::jobs
