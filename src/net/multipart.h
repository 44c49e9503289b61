// A bounded reader of multipart/form-data request bodies (RFC 7578): the text fields
// in the order sent and the one file part a handler asks for by field name. Only a
// fixed number of bytes of that file is kept in memory; once it is full the reader
// stops and leaves the rest of the body unread, so a large upload costs no more than
// its kept prefix. Everything else (part headers, text values, other files) counts
// against one further bound. Stateless; a form belongs to the request's task.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace zar::net {

// A body that does not follow the multipart syntax, or a Content-Type without a usable
// boundary.
inline const Sentinel ErrMultipartInvalid{"multipart: invalid form"};
// More than the bound for everything but the kept file was sent.
inline const Sentinel ErrMultipartTooLarge{"multipart: form too large"};

struct MultipartLimits {
  // The field name of the one file part that is kept ("" keeps none).
  std::string FileField;
  // At most this many bytes of that file are kept.
  size_t FileBytes = 0;
  // Part headers, text values and the bytes of every other part together.
  size_t OtherBytes = 1048576;
};

struct MultipartFile {
  std::string Filename;     // as sent, "" when none was given
  std::string ContentType;  // of the part, "application/octet-stream" when none was sent
  std::string Bytes;        // at most FileBytes of the file's content
  // True when the file held more than FileBytes: reading stopped there, and nothing of
  // the body after it was read (fields that follow are missing).
  bool Truncated = false;
};

struct MultipartForm {
  // The text fields, in the order sent.
  std::vector<std::pair<std::string, std::string>> Fields;
  // The first file part of the asked field name, when one was sent.
  std::optional<MultipartFile> File;

  // The first value of a text field, "" when absent.
  std::string Value(std::string_view name) const;
};

// The boundary parameter of a multipart Content-Type value; fails with
// ErrMultipartInvalid for another media type or a missing or unusable boundary
// (1 to 70 characters, RFC 2046).
Result<std::string> MultipartBoundary(std::string_view content_type);

// Reads r's body as multipart/form-data by its Content-Type. A part is a file when its
// Content-Disposition names a filename; any other part is a text field. Failures: the
// syntax and boundary errors above, ErrMultipartTooLarge, and the body's own read error.
Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits);

}  // namespace zar::net
