// The wire messages, the value reader and the child side of the protocol.
#include "jobs/protocol.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/ids.h"
#include "base/oserror.h"
#include "version/version.h"

namespace zar::jobs {

const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> kinds{std::string(kDrawVideo), std::string(kDrawStill),
                                              std::string(kDrawRaster), std::string(kConvert),
                                              std::string(kDrawExecutablePoster)};
  return kinds;
}

void JsonEncode(json::Writer& w, const Base64Bytes& b) { w.String(base::Base64Encode(b.bytes)); }

Status JsonDecode(json::Parser& p, Base64Bytes& b) {
  std::string text;
  ZAR_CHECK(p.ReadString(text));
  b.bytes = ZAR_TRY(base::Base64Decode(text));
  return {};
}

bool JsonIsEmpty(const Base64Bytes& b) { return b.bytes.empty(); }

zar::Result<bool> ValueReader::fill() {
  // Consumed text is dropped before the buffer grows, so a long session of small
  // messages keeps a small buffer.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("read", "", errno));
    if (n == 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

zar::Result<std::string> ValueReader::Next() {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  for (;;) {
    while (pos_ < buf_.size() && space(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) break;
    if (!ZAR_TRY(fill())) return Fail(ErrEndOfInput);
  }
  // Scans to the end of one value: containers by depth outside strings, a string to its
  // closing quote, anything else up to the next delimiter. The value's syntax is
  // checked by the decoder; the scan only finds where it ends.
  size_t i = pos_;
  int depth = 0;
  bool in_string = false, escaped = false;
  const char first = buf_[pos_];
  const bool scalar = first != '{' && first != '[' && first != '"';
  for (;;) {
    bool ended = false;
    for (; i < buf_.size(); ++i) {
      char c = buf_[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            ++i;
            ended = true;
            break;
          }
        }
        continue;
      }
      if (scalar) {
        if (space(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"') {
          ended = true;
          break;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          ended = true;
          break;
        }
      }
    }
    if (ended) break;
    if (i - pos_ > kMaxMessage) return Fail(Errorf("jobs: message longer than %d bytes", int64_t(kMaxMessage)));
    const size_t offset = i - pos_;
    if (!ZAR_TRY(fill())) {
      if (scalar) break;  // a number or literal may end with the input
      // Text that is already wrong is a syntax error, not a cut-off value.
      std::string_view partial(buf_.data() + pos_, buf_.size() - pos_);
      if (auto st = json::CheckSyntax(partial); !st && st.error().Message() != "unexpected end of JSON input")
        return Fail(st.error());
      pos_ = buf_.size();
      return Fail(ErrUnexpectedEOF);
    }
    // fill may have moved the unread text to the front of the buffer.
    i = pos_ + offset;
  }
  std::string text = buf_.substr(pos_, i - pos_);
  pos_ = i;
  if (scalar) {
    // Not a call: the decoder names what it found, or the syntax error.
    ZAR_CHECK(json::CheckSyntax(text));
  }
  return text;
}

namespace {

// The bare version of the build: the second word of the version record's first line.
std::string bareVersion() {
  std::string text = version::String();
  std::string first = text.substr(0, text.find('\n'));
  auto sp = first.find(' ');
  return sp == std::string::npos ? first : first.substr(sp + 1);
}

}  // namespace

Status Serve(const base::Context& ctx, int in_fd, std::ostream& out, Runner& runner) {
  auto send = [&out](const auto& msg) -> Status {
    std::string line = ZAR_TRY(messageLine(msg));
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    if (!out) return Fail("jobs: write: broken output");
    return {};
  };
  Hello hello;
  hello.Proto = kProtocol;
  hello.Version = bareVersion();
  hello.PID = ::getpid();
  hello.Kinds = Kinds();
  ZAR_CHECK(send(hello));
  ValueReader in(in_fd);
  for (;;) {
    Call call;
    if (auto st = in.Read(call); !st) {
      if (st.error().Is(ErrEndOfInput) || st.error().Is(ErrUnexpectedEOF)) return {};
      return st;
    }
    Reply reply;
    reply.ID = call.ID;
    zar::Result<Result> res = runner.Run(ctx, std::move(call.Req));
    if (res) {
      reply.Data.bytes = std::move(res->Data);
      reply.Type = std::move(res->Type);
      reply.Width = res->Width;
      reply.Height = res->Height;
      reply.Duration = res->Duration;
      reply.Bitrate = res->Bitrate;
    } else {
      reply.Error = res.error().Message();
    }
    ZAR_CHECK(send(reply));
    // Decoders leave large freed blocks behind; a long-lived child gives them back
    // before it waits for the next call.
    reply = Reply{};
    ::malloc_trim(0);
  }
}

}  // namespace zar::jobs
