// Blobs: file contents named by their SHA-256, stored once under blobs/ and usable by a
// room only after one of its members uploaded the whole content into it. This header
// holds the records and pure helpers; the uploads themselves are Store methods
// (store.h, blobs.cpp). The functions are safe anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsutil.h"
#include "base/json.h"

namespace zar::hub {

// Reads the next part of a request body into buf, 0 at its end; empty for no body.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Where an upload of one blob stands, as the status route answers it.
struct BlobStatus {
  bool Complete = false;
  int64_t Received = 0;  // the size when complete, else the bytes of the partial file
  int64_t Total = 0;     // the size when complete, else 0

  bool operator==(const BlobStatus&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("complete", &BlobStatus::Complete), json::Field("received", &BlobStatus::Received),
                        json::Field("total", &BlobStatus::Total, json::OmitEmpty));
  }
};

// The bytes of a finished upload or a blob file do not hash to its name.
inline const Sentinel ErrBlobHashMismatch{"hub: blob hash mismatch"};

// The chunk a Content-Range header names: bytes start..end (inclusive) of total.
struct ContentRange {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Total = 0;
};

// The bare 64 lowercase hex digits of either wire form, or "invalid blob hash".
Result<std::string> validBlobHash(std::string_view hash);
// "bytes <start>-<end>/<total>" with 0 <= start <= end < total; none otherwise.
std::optional<ContentRange> ParseContentRange(std::string_view text);
// The file at path has the SHA-256 hash (either wire form); "hub: blob hash mismatch".
Status verifyBlobFile(const std::string& path, std::string_view hash);
// Calls visit for every non-folder entry one folder level below root; a missing root
// is an empty walk. The first error ends it.
Status walkBlobFiles(const std::string& root,
                     const std::function<Status(const std::string& path, const base::FileInfo& info)>& visit);

}  // namespace zar::hub
