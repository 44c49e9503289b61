#include "plugincontract/worker/frame.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>

#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"

namespace zar::plugincontract::worker {

namespace {

constexpr size_t kReadChunk = 64 << 10;
// Large bodies are read straight into their string in steps of this size, so a prefix
// that claims more than ever arrives costs no more memory than what did arrive.
constexpr size_t kDirectChunk = 1 << 20;

enum class Framing { B, A };

Result<Framing> framingOf(std::string_view kind) {
  if (kind == "B") return Framing::B;
  if (kind == "A" || kind == "legacy") return Framing::A;
  return Fail(Errorf("unknown framing %q", kind));
}

Result<std::string> compact(const json::Value& v) {
  json::Writer w;
  w.WriteValue(v);
  return std::move(w).Finish();
}

void putBig(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t getBig(std::string_view in) {
  uint64_t v = 0;
  for (unsigned char c : in) v = (v << 8) | c;
  return v;
}

Result<json::Value> parseHeader(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Fail("worker frame header is not a JSON object");
  return std::move(*v);
}

// One part of a framing-B frame: a clean end before its first byte is the end of the
// input, an end after it an unexpected one.
Status readPart(FrameReader& r, std::string& out, size_t n) {
  size_t got = ZAR_TRY(r.ReadFull(out, n));
  if (got == n) return {};
  return Fail(got == 0 ? ErrEndOfInput : ErrUnexpectedEnd);
}

Result<WorkerFrame> readB(FrameReader& r) {
  std::string prefix;
  ZAR_CHECK(readPart(r, prefix, 12));
  uint64_t header_len = getBig(std::string_view(prefix).substr(0, 4));
  uint64_t body_len = getBig(std::string_view(prefix).substr(4, 8));
  if (header_len > kMaxHeaderBytes) return Fail(ErrHeaderTooLarge);
  if (body_len > kMaxBodyBytes) return Fail(ErrBodyTooLarge);
  std::string header_text;
  ZAR_CHECK(readPart(r, header_text, header_len));
  WorkerFrame f;
  f.Header = ZAR_TRY(parseHeader(header_text));
  if (body_len > 0) ZAR_CHECK(readPart(r, f.Body, body_len));
  return f;
}

Result<WorkerFrame> readA(FrameReader& r) {
  std::string line = ZAR_TRY(r.ReadLine(kMaxLineBytes));
  WorkerFrame f;
  f.Header = ZAR_TRY(parseHeader(line));
  const json::Value* b64 = f.Header.Get("bodyB64");
  if (b64 && b64->IsString() && !b64->AsString().empty()) {
    f.Body = ZAR_TRY(base::Base64Decode(b64->AsString()));
    f.Header.Erase("bodyB64");
    f.Header.Erase("bodyBytes");
  }
  return f;
}

}  // namespace

Result<bool> FrameReader::fill() {
  if (fd_ < 0) return false;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kReadChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      buf_.resize(old);
      return Fail(base::OsErr("read", "", code));
    }
    buf_.resize(old + static_cast<size_t>(n));
    return n > 0;
  }
}

Result<size_t> FrameReader::ReadFull(std::string& out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ < buf_.size()) {
      size_t take = std::min(n - got, buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
      got += take;
      continue;
    }
    if (fd_ < 0) break;
    if (n - got < kReadChunk) {
      if (!ZAR_TRY(fill())) break;
      continue;
    }
    size_t step = std::min(n - got, kDirectChunk);
    size_t old = out.size();
    out.resize(old + step);
    ssize_t r = ::read(fd_, out.data() + old, step);
    if (r < 0) {
      int code = errno;
      out.resize(old);
      if (code == EINTR) continue;
      return Fail(base::OsErr("read", "", code));
    }
    out.resize(old + static_cast<size_t>(r));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<std::string> FrameReader::ReadLine(size_t limit) {
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - pos_ > limit) return Fail(ErrLineTooLong);
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ > limit) return Fail(ErrLineTooLong);
    size_t seen = buf_.size() - pos_;
    bool more = ZAR_TRY(fill());
    // fill may have moved the unread bytes to the front; only new bytes are searched.
    scanned = pos_ + seen;
    if (!more) {
      bool empty = pos_ == buf_.size();
      pos_ = buf_.size();  // the partial line is dropped
      return Fail(empty ? ErrEndOfInput : ErrUnexpectedEnd);
    }
  }
}

Status FrameWriter::Write(std::string_view bytes) {
  if (out_) {
    out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_->flush();
    if (!*out_) return Fail("write worker frame: output stream failed");
    return {};
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("write", "", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> EncodeWorkerHeader(const json::Value& header) {
  std::string text = ZAR_TRY(compact(header));
  if (text.size() > kMaxHeaderBytes) return Fail(ErrHeaderTooLarge);
  return text;
}

Status WriteWorkerFrame(FrameWriter& w, std::string_view kind, const json::Value& header, std::string_view body) {
  Framing framing = ZAR_TRY(framingOf(kind));
  if (framing == Framing::A) {
    json::Value copy = header;
    if (!body.empty()) {
      copy.Set("bodyB64", base::Base64Encode(body));
      copy.Set("bodyBytes", static_cast<unsigned long long>(body.size()));
    }
    std::string line = ZAR_TRY(compact(copy));
    line.push_back('\n');
    return w.Write(line);
  }
  std::string text = ZAR_TRY(EncodeWorkerHeader(header));
  std::string prefix;
  prefix.reserve(12);
  putBig(prefix, text.size(), 4);
  putBig(prefix, body.size(), 8);
  // Small frames go out in one write, so a reader never waits on half a ping.
  if (text.size() + body.size() <= kReadChunk) {
    prefix.append(text);
    prefix.append(body);
    return w.Write(prefix);
  }
  ZAR_CHECK(w.Write(prefix));
  ZAR_CHECK(w.Write(text));
  if (!body.empty()) ZAR_CHECK(w.Write(body));
  return {};
}

Result<WorkerFrame> ReadWorkerFrame(FrameReader& r, std::string_view kind) {
  Framing framing = ZAR_TRY(framingOf(kind));
  return framing == Framing::B ? readB(r) : readA(r);
}

Result<std::string> MarshalInvokeBody(std::string_view envelope, const Blobs& blobs) {
  json::Writer w;
  w.BeginObject();
  w.Key("call");
  w.RawText(envelope.empty() ? std::string_view("{}") : envelope);
  if (auto map = encodeWorkerBlobPayloads(blobs)) {
    w.Key("inputBlobPayloads");
    w.WriteValue(*map);
  }
  w.Key("schema");
  w.String(kInvokeBodySchema);
  w.EndObject();
  return std::move(w).Finish();
}

Result<InvokeInput> ParseInvokeFrame(const json::Value& header, std::string_view body) {
  InvokeInput in;
  if (!body.empty()) {
    auto doc = json::Parse(body);
    if (doc && doc->IsObject()) {
      const json::Value* schema = doc->Get("schema");
      if (schema && schema->IsString() && schema->AsString() == kInvokeBodySchema) {
        const json::Value* call = doc->Get("call");
        in.Envelope = ZAR_TRY(compact(call ? *call : json::Value()));
        if (auto blobs = decodeWorkerBlobPayloads(*doc, "inputBlobPayloads")) in.InputBlobs = std::move(*blobs);
        return in;
      }
    }
  }
  if (auto blobs = decodeWorkerBlobPayloads(header, "inputBlobPayloads")) {
    in.Envelope = std::string(body);
    in.InputBlobs = std::move(*blobs);
    return in;
  }
  in.Envelope = body.empty() ? std::string("{}") : std::string(body);
  return in;
}

std::string TextMember(const json::Value& header, std::string_view name) {
  const json::Value* v = header.Get(name);
  return v && v->IsString() ? v->AsString() : std::string();
}

}  // namespace zar::plugincontract::worker
