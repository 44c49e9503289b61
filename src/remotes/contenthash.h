// Content-hash strings ("<32 md5 digits>", "md5:<32>", "sha256:<64>"), the digests
// behind them and the normal form of ETags, with which push and pull tell that a file
// is unchanged. Pure functions apart from the hashing of a file or stream.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::remotes {

class Reader;

inline const Sentinel ErrInvalidContentHash{"invalid content hash"};

struct ContentHash {
  std::string Algorithm;  // "md5" or "sha256"
  std::string Digits;     // lowercase hex
};

// The algorithm and lowercase digits of a content-hash string.
Result<ContentHash> ParseContentHash(std::string_view text);
// The bare digits for MD5 (or an empty algorithm), else "<algorithm>:<digits>".
std::string FormatContentHash(std::string_view algorithm, std::string_view digits);
// True when both parse to the same algorithm and digits; an unparsable text equals nothing.
bool ContentHashEqual(std::string_view a, std::string_view b);

// The lowercase hex digest of a whole stream, file or buffer under "", "md5" or "sha256".
Result<std::string> hashSum(Reader& reader, std::string_view algorithm);
Result<std::string> hashFile(const std::string& path, std::string_view algorithm);
Result<std::string> hashBytes(std::string_view bytes, std::string_view algorithm);

// An ETag in the form it is stored and compared in: unquoted, a weak tag as "W/<tag>".
std::string remoteETag(std::string_view etag);

}  // namespace zar::remotes
