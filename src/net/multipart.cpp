#include "net/multipart.h"

#include <algorithm>
#include <map>

#include "base/strings.h"

namespace zar::net {

namespace {

constexpr size_t kMultipartChunk = 16384;
constexpr size_t kMaxBoundary = 70;

bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// A media type's lower-cased type and its parameters (names lower-cased, first one
// kept), or nothing when the value does not parse. Values are tokens or quoted strings
// with backslash escapes.
struct parsedMediaType {
  std::string Type;
  std::map<std::string, std::string> Params;
};

std::optional<parsedMediaType> parseMediaValue(std::string_view v) {
  parsedMediaType out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  skipSpace();
  size_t start = i;
  while (i < v.size() && (isTokenByte(static_cast<unsigned char>(v[i])) || v[i] == '/')) ++i;
  if (i == start) return std::nullopt;
  out.Type = base::ToLowerAscii(v.substr(start, i - start));
  for (;;) {
    skipSpace();
    if (i >= v.size()) break;
    if (v[i] != ';') return std::nullopt;
    ++i;
    skipSpace();
    if (i >= v.size()) break;  // a trailing ";" is tolerated, as browsers send it
    size_t name_at = i;
    while (i < v.size() && isTokenByte(static_cast<unsigned char>(v[i]))) ++i;
    if (i == name_at) return std::nullopt;
    std::string name = base::ToLowerAscii(v.substr(name_at, i - name_at));
    skipSpace();
    if (i >= v.size() || v[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < v.size()) c = v[i++];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      size_t value_at = i;
      while (i < v.size() && isTokenByte(static_cast<unsigned char>(v[i]))) ++i;
      if (i == value_at) return std::nullopt;
      value.assign(v.substr(value_at, i - value_at));
    }
    out.Params.emplace(std::move(name), std::move(value));
  }
  return out;
}

// The body as a stream of bytes with the part delimiters found in it. The buffer starts
// with a line break, so a body that opens with its first boundary line matches the
// delimiter "\r\n--boundary" like every one after it.
class formScanner {
 public:
  formScanner(Request& r, std::string boundary, size_t other_limit)
      : r_(r), delim_("\r\n--" + std::move(boundary)), other_left_(other_limit) {
    buf_ = "\r\n";
  }

  // Counts n bytes against the bound of everything but the kept file.
  Status spend(size_t n) {
    if (n > other_left_) return Fail(ErrMultipartTooLarge);
    other_left_ -= n;
    return {};
  }

  // Reads until at least n bytes are buffered or the body ends; false at its end first.
  Result<bool> ensure(size_t n) {
    while (buf_.size() < n) {
      if (eof_) return false;
      ZAR_CHECK(fill(std::max(n - buf_.size(), kMultipartChunk)));
    }
    return true;
  }

  // The content of the current part up to the next delimiter, handed to sink in pieces;
  // the delimiter is consumed. sink returns false to stop: the scanner then reads no
  // more. readahead bounds each read (the kept file asks for no more than it can keep).
  // Result: true when the delimiter was reached, false when sink stopped.
  template <class Sink>
  Result<bool> content(Sink&& sink, const std::function<size_t()>& readahead) {
    for (;;) {
      size_t at = findDelimiter();
      if (at != std::string::npos) {
        bool go_on = sink(std::string_view(buf_).substr(0, at));
        if (!go_on) return false;
        buf_.erase(0, at + delim_.size());
        return true;
      }
      // Everything but a possible delimiter's start can go out.
      size_t safe = buf_.size() > delim_.size() ? buf_.size() - delim_.size() : 0;
      if (safe > 0) {
        bool go_on = sink(std::string_view(buf_).substr(0, safe));
        if (!go_on) return false;
        buf_.erase(0, safe);
      }
      if (eof_) return Fail(ErrMultipartInvalid);
      ZAR_CHECK(fill(std::max<size_t>(readahead(), delim_.size() + 4)));
    }
  }

  // After a delimiter: true for the close delimiter ("--"), false when a part follows
  // (its header block is left starting with the delimiter line's own break).
  Result<bool> afterDelimiter() {
    auto enough = ZAR_TRY(ensure(2));
    if (!enough) return Fail(ErrMultipartInvalid);
    if (buf_.compare(0, 2, "--") == 0) return true;
    // Transport padding before the line break.
    for (;;) {
      auto more = ZAR_TRY(ensure(2));
      if (!more) return Fail(ErrMultipartInvalid);
      if (buf_[0] == ' ' || buf_[0] == '\t') {
        ZAR_CHECK(spend(1));
        buf_.erase(0, 1);
        continue;
      }
      if (buf_.compare(0, 2, "\r\n") != 0) return Fail(ErrMultipartInvalid);
      return false;
    }
  }

  // The header block of a part (its lines without the breaks), consumed with the blank
  // line that ends it.
  Result<std::vector<std::string>> headers() {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        ZAR_CHECK(spend(end + 4));
        std::vector<std::string> lines = base::Split(std::string_view(buf_).substr(2, end > 2 ? end - 2 : 0), "\r\n");
        if (end <= 2) lines.clear();
        buf_.erase(0, end + 4);
        return lines;
      }
      if (buf_.size() > other_left_ + 4) return Fail(ErrMultipartTooLarge);
      if (eof_) return Fail(ErrMultipartInvalid);
      ZAR_CHECK(fill(kMultipartChunk));
    }
  }

 private:
  // The first delimiter in the buffer that is followed by a byte a delimiter may be
  // followed by ("--", padding or a line break); npos when there is none yet.
  size_t findDelimiter() const {
    size_t from = 0;
    for (;;) {
      size_t at = buf_.find(delim_, from);
      if (at == std::string::npos) return at;
      size_t next = at + delim_.size();
      if (next >= buf_.size()) return std::string::npos;  // the byte that decides is unread
      char c = buf_[next];
      if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return at;
      from = at + 1;
    }
  }

  Status fill(size_t want) {
    want = std::clamp<size_t>(want, 1, kMultipartChunk);
    size_t old = buf_.size();
    buf_.resize(old + want);
    auto n = r_.Read(buf_.data() + old, want);
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return {};
  }

  Request& r_;
  std::string delim_;
  size_t other_left_;
  std::string buf_;
  bool eof_ = false;
};

struct partHead {
  std::string Name;
  std::optional<std::string> Filename;  // set for a file part
  std::string ContentType;
  bool FormData = false;
};

partHead readPartHead(const std::vector<std::string>& lines) {
  partHead head;
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = base::TrimSpace(std::string_view(line).substr(0, colon));
    std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    if (base::EqualFoldAscii(name, "Content-Disposition")) {
      auto parsed = parseMediaValue(value);
      if (!parsed || parsed->Type != "form-data") continue;
      head.FormData = true;
      if (auto it = parsed->Params.find("name"); it != parsed->Params.end()) head.Name = it->second;
      if (auto it = parsed->Params.find("filename"); it != parsed->Params.end()) head.Filename = it->second;
    } else if (base::EqualFoldAscii(name, "Content-Type")) {
      head.ContentType.assign(value);
    }
  }
  return head;
}

}  // namespace

std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : Fields) {
    if (k == name) return v;
  }
  return {};
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto parsed = parseMediaValue(content_type);
  if (!parsed || parsed->Type != "multipart/form-data") return Fail(ErrMultipartInvalid);
  auto it = parsed->Params.find("boundary");
  if (it == parsed->Params.end()) return Fail(ErrMultipartInvalid);
  const std::string& b = it->second;
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return Fail(ErrMultipartInvalid);
  for (unsigned char c : b) {
    if (c < 0x20 || c >= 0x7f) return Fail(ErrMultipartInvalid);
  }
  return b;
}

Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits) {
  std::string boundary = ZAR_TRY(MultipartBoundary(r.Headers.Get("Content-Type")));
  formScanner scan(r, std::move(boundary), limits.OtherBytes);
  MultipartForm form;

  // The preamble, up to the first delimiter, is dropped (and counted).
  Status spent;
  auto preamble = [&](std::string_view data) {
    spent = scan.spend(data.size());
    return spent.has_value();
  };
  auto plain_ahead = [] { return kMultipartChunk; };
  auto reached = ZAR_TRY(scan.content(preamble, plain_ahead));
  if (!reached) return Fail(spent.error());

  for (;;) {
    bool closed = ZAR_TRY(scan.afterDelimiter());
    if (closed) return form;
    std::vector<std::string> lines = ZAR_TRY(scan.headers());
    partHead head = readPartHead(lines);

    const bool kept_file = head.FormData && head.Filename && !limits.FileField.empty() &&
                           head.Name == limits.FileField && !form.File;
    if (kept_file) {
      MultipartFile file;
      file.Filename = *head.Filename;
      file.ContentType = head.ContentType.empty() ? "application/octet-stream" : head.ContentType;
      auto keep = [&](std::string_view data) {
        size_t room = limits.FileBytes - file.Bytes.size();
        file.Bytes.append(data.substr(0, std::min(room, data.size())));
        if (data.size() > room) {
          file.Truncated = true;
          return false;
        }
        return true;
      };
      // Ask for no more than the file can still keep, and the delimiter after it.
      auto file_ahead = [&] { return limits.FileBytes - file.Bytes.size() + 1; };
      bool whole = ZAR_TRY(scan.content(keep, file_ahead));
      form.File = std::move(file);
      if (!whole) return form;  // the rest of the body stays unread
      continue;
    }

    const bool text = head.FormData && !head.Filename && !head.Name.empty();
    std::string value;
    auto other = [&](std::string_view data) {
      spent = scan.spend(data.size());
      if (!spent) return false;
      if (text) value.append(data);
      return true;
    };
    bool done = ZAR_TRY(scan.content(other, plain_ahead));
    if (!done) return Fail(spent.error());
    if (text) form.Fields.emplace_back(head.Name, std::move(value));
  }
}

}  // namespace zar::net
