// MIME types of project files: the served Content-Type by name, the stored type by
// content (the WHATWG sniffing rules over the first 512 bytes plus the system's own
// signatures) with the name as fallback, and the coarse class of a type. The tables
// are fixed at compile time; every function is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zar::files {

// The Content-Type a file is served under, from its name; "application/octet-stream" when unknown.
std::string MIME(std::string_view name);
// The type stored in the index for a file whose first bytes are head; "" for no bytes.
std::string SniffMime(std::string_view name, std::string_view head);
// The class word of a type ("image", "document", "archive", "binary"...); "" for "".
std::string MimeCategory(std::string_view type);
// Package-internal: the WHATWG sniffing answer for the first 512 bytes of data, with
// parameters ("text/plain; charset=utf-8"); never empty.
std::string detectContentType(std::string_view data);

}  // namespace zar::files
