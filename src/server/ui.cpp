#include "server/ui.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "embedded/embedded.h"

namespace zar::server {
namespace {

inline const Sentinel ErrInvalidName{"invalid file name"};

// The names a tree accepts: slash-separated, no empty, "." or ".." element, no
// leading or trailing slash.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (const std::string& elem : base::Split(name, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

}  // namespace

std::string ByteRange::contentRange(int64_t size) const {
  return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

namespace {

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  if (!base::HasPrefix(header, "bytes=")) return Fail(ErrInvalidRange);
  bool no_overlap = false;
  for (const std::string& part : base::Split(header.substr(6), ",")) {
    std::string_view ra = base::TrimSpace(part);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return Fail(ErrInvalidRange);
    std::string_view start = base::TrimSpace(ra.substr(0, dash)), end = base::TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      auto n = parseDecimal(end);
      if (!n) return Fail(ErrInvalidRange);
      // A suffix of no bytes selects nothing.
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      int64_t i = std::min(*n, size);
      r.start = size - i;
      r.length = i;
    } else {
      auto s = parseDecimal(start);
      if (!s) return Fail(ErrInvalidRange);
      if (*s >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *s;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseDecimal(end);
        if (!e || r.start > *e) return Fail(ErrInvalidRange);
        int64_t last = std::min(*e, size - 1);
        r.length = last - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) return Fail(ErrNoOverlap);
  return ranges;
}

namespace {

bool hasPrefixAt(std::string_view data, size_t at, std::string_view sig) {
  return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig;
}

}  // namespace

FileTree FileTree::Embedded(std::string_view root) {
  FileTree t;
  std::string prefix = std::string(root) + "/";
  t.find_ = [prefix](std::string_view name) { return embedded::Find(prefix + std::string(name)); };
  return t;
}

FileTree FileTree::FromMap(std::map<std::string, std::string> files) {
  FileTree t;
  t.owned_ = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  t.find_ = [files = t.owned_](std::string_view name) -> std::optional<std::string_view> {
    auto it = files->find(std::string(name));
    if (it == files->end()) return std::nullopt;
    return std::string_view(it->second);
  };
  return t;
}

Result<std::string_view> FileTree::Open(std::string_view name) const {
  if (!validName(name)) return Fail(Wrap(ErrInvalidName, Sprintf("open %s", name)));
  // A folder has no bytes of its own in either form of tree, so it reads as missing.
  auto data = find_ ? find_(name) : std::nullopt;
  if (!data) return Fail(Wrap(base::ErrNotExist, Sprintf("open %s", name)));
  return *data;
}

std::string_view contentTypeByExtension(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 28> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pbf", "application/x-protobuf"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
  }};
  std::string ext = base::ToLowerAscii(base::Ext(name));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "";
}

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  size_t ws = 0;
  while (ws < data.size() && std::string_view("\t\n\x0c\r ").find(data[ws]) != std::string_view::npos) ++ws;
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY",
                                               "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml) {
    if (data.size() < ws + sig.size() + 1) continue;
    std::string_view head = data.substr(ws, sig.size());
    char next = data[ws + sig.size()];
    if (base::EqualFoldAscii(head, sig) && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
  }
  if (hasPrefixAt(data, ws, "<?xml")) return "text/xml; charset=utf-8";
  if (hasPrefixAt(data, 0, "%PDF-")) return "application/pdf";
  if (hasPrefixAt(data, 0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (hasPrefixAt(data, 0, "\xff\xd8\xff")) return "image/jpeg";
  if (hasPrefixAt(data, 0, "GIF87a") || hasPrefixAt(data, 0, "GIF89a")) return "image/gif";
  if (hasPrefixAt(data, 0, "RIFF") && hasPrefixAt(data, 8, "WEBPVP")) return "image/webp";
  if (hasPrefixAt(data, 0, std::string_view("\0asm", 4))) return "application/wasm";
  if (hasPrefixAt(data, 0, "wOF2")) return "font/woff2";
  if (hasPrefixAt(data, 0, "wOFF")) return "font/woff";
  if (hasPrefixAt(data, 0, "\x1f\x8b\x08")) return "application/x-gzip";
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void serveContent(net::ResponseWriter& w, const net::Request& r, std::string_view name, std::string_view data) {
  net::Header& h = w.Headers();
  if (!h.Has("Content-Type")) {
    std::string_view type = contentTypeByExtension(name);
    h.Set("Content-Type", type.empty() ? sniffContentType(data) : type);
  }
  const auto size = static_cast<int64_t>(data.size());
  // Without times or entity tags an If-Range can never hold, so it turns ranges off.
  std::string range_header = r.Headers.Has("If-Range") ? "" : r.Headers.Get("Range");
  auto ranges = parseRange(range_header, size);
  if (!ranges) {
    if (ranges.error().Is(ErrNoOverlap)) h.Set("Content-Range", Sprintf("bytes */%d", size));
    net::HttpError(w, ranges.error().Message(), 416);
    return;
  }
  int64_t total = 0;
  for (const ByteRange& br : *ranges) total += br.length;
  // Ranges adding up to more than the whole ask for nothing sensible: send it all.
  if (total > size) ranges->clear();

  std::string multipart;
  std::string_view body = data;
  int status = 200;
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    h.Set("Content-Range", br.contentRange(size));
    body = data.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length));
    status = 206;
  } else if (ranges->size() > 1) {
    std::string boundary = base::RandomHex(60).value_or("3d6b6a416f9b5f1c8e2d4a7b9c0e1f23");
    std::string part_type = h.Get("Content-Type");
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& br = (*ranges)[i];
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: " + br.contentRange(size) + "\r\n";
      multipart += "Content-Type: " + part_type + "\r\n\r\n";
      multipart.append(data.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length)));
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    body = multipart;
    status = 206;
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.Method != "HEAD") (void)w.Write(body);
}

bool serveFile(net::ResponseWriter& w, const net::Request& r, const FileTree& tree, std::string_view name) {
  auto data = tree.Open(name);
  if (!data) return false;
  serveContent(w, r, name, *data);
  return true;
}

}  // namespace zar::server
