// Plugin-worker frames: the header-and-body records that the plugin runtime and a
// plugin-worker child exchange over the child's standard streams, in framing B (a
// 12-byte length prefix, used on every worker pipe) or framing A (one JSON line), and
// the invoke body document that carries large input blobs.
// A FrameReader or FrameWriter is used by one thread at a time; the rest is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/blobs/blobs.h"

namespace zar::plugincontract::worker {

inline constexpr std::string_view kFrameSchema = "zar.plugin.worker.frame/v1";
inline constexpr std::string_view kInvokeBodySchema = "zar.plugin.worker.invoke-body/v1";
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// The largest body a reader takes: a 64 MiB module, or an invoke body with the base64
// of its input blobs, fits with room to spare; a longer prefix fails that read.
inline constexpr uint64_t kMaxBodyBytes = uint64_t{256} << 20;
// The longest framing-A line: the largest header plus the base64 of the largest body.
inline constexpr size_t kMaxLineBytes = kMaxHeaderBytes + (kMaxBodyBytes / 3 + 1) * 4 + 1;

inline const Sentinel ErrHeaderTooLarge{"worker frame header too large"};
inline const Sentinel ErrBodyTooLarge{"worker frame body too large"};
inline const Sentinel ErrLineTooLong{"worker frame line too long"};
// The input ended exactly between frames, or right after a complete part of one.
inline const Sentinel ErrEndOfInput{"EOF"};
// The input ended inside a prefix, header or body.
inline const Sentinel ErrUnexpectedEnd{"unexpected EOF"};

struct WorkerFrame {
  json::Value Header;  // a JSON object
  std::string Body;
};

// Buffered bytes from a descriptor (not owned) or from a fixed string.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  explicit FrameReader(std::string data) : buf_(std::move(data)) {}

  // Fills exactly n bytes of out (appended); the count read when the input ends first.
  Result<size_t> ReadFull(std::string& out, size_t n);
  // The next line without its line feed; ErrUnexpectedEnd when the input ends first
  // (ErrEndOfInput when it ends before any byte), ErrLineTooLong past limit.
  Result<std::string> ReadLine(size_t limit);

 private:
  // More bytes into buf_; false at the end of the input.
  Result<bool> fill();

  int fd_ = -1;  // -1: only buf_
  std::string buf_;
  size_t pos_ = 0;  // bytes of buf_ already handed out
};

// Where frames go: a descriptor (not owned) or a stream, flushed after every write.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  explicit FrameWriter(std::ostream& out) : out_(&out) {}
  Status Write(std::string_view bytes);

 private:
  int fd_ = -1;
  std::ostream* out_ = nullptr;
};

// Writes one frame; "unknown framing %q" for a kind other than "B", "A" or "legacy".
Status WriteWorkerFrame(FrameWriter& w, std::string_view kind, const json::Value& header,
                        std::string_view body = {});
// Reads one frame; ErrEndOfInput at a clean end, ErrUnexpectedEnd inside a frame.
Result<WorkerFrame> ReadWorkerFrame(FrameReader& r, std::string_view kind);
// The compact JSON of a header, "worker frame header too large" past 1 MiB.
Result<std::string> EncodeWorkerHeader(const json::Value& header);

// The invoke body document for an envelope (empty: {}) and its input blobs.
Result<std::string> MarshalInvokeBody(std::string_view envelope, const Blobs& blobs);

struct InvokeInput {
  std::string Envelope;
  Blobs InputBlobs;
};
// The call envelope and input blobs of an invoke frame.
Result<InvokeInput> ParseInvokeFrame(const json::Value& header, std::string_view body);

// The text of header member name, or "" when absent or not text.
std::string TextMember(const json::Value& header, std::string_view name);

}  // namespace zar::plugincontract::worker
