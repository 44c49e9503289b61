#include "vectors/chunk.h"

#include <charconv>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::vectors {
namespace {

constexpr int kWindow = 1200;
constexpr int kOverlap = 200;

std::string trim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The shortest text that reads back as d, plain for decimal exponents -4..5 and in
// exponent form (at least two exponent digits) otherwise.
std::string formatNumber(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  auto e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp > 5) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr - buf);
}

void visit(const std::string& key, const json::Value& v, std::vector<std::string>& lines) {
  auto line = [&](const std::string& text) {
    lines.push_back(key.empty() ? text : key + ": " + text);
  };
  switch (v.kind()) {
    case json::Kind::Null:
      if (!key.empty()) lines.push_back(key + ":");
      return;
    case json::Kind::Object:
      if (v.Size() == 0) {
        if (!key.empty()) lines.push_back(key + ":");
        return;
      }
      for (const auto& [name, child] : v.Members()) visit(key.empty() ? name : key + "." + name, child, lines);
      return;
    case json::Kind::Array:
      if (v.Size() == 0) {
        if (!key.empty()) lines.push_back(key + ":");
        return;
      }
      for (size_t i = 0; i < v.Size(); ++i) {
        visit(key + "[" + std::to_string(i) + "]", v[i], lines);
      }
      return;
    case json::Kind::String:
      line(trim(v.AsString()));
      return;
    case json::Kind::Bool:
      line(v.AsBool() ? "true" : "false");
      return;
    case json::Kind::Number:
      line(formatNumber(v.AsDouble()));
      return;
  }
}

std::string flattenRecord(const std::string& prefix, const json::Value& v) {
  std::vector<std::string> lines;
  visit(prefix, v, lines);
  return base::JoinStrings(lines, "\n");
}

std::vector<std::string> chunkJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return chunkWindow(text, kWindow, kOverlap);
  std::vector<std::string> pieces;
  if (v->IsArray()) {
    for (size_t i = 0; i < v->Size(); ++i) pieces.push_back(flattenRecord("[" + std::to_string(i) + "]", (*v)[i]));
    return pieces;
  }
  pieces.push_back(flattenRecord("", *v));
  return pieces;
}

std::vector<std::string> chunkJSONL(std::string_view text) {
  std::vector<std::string> pieces;
  size_t n = 0;
  for (const auto& raw : base::Split(text, "\n")) {
    ++n;
    auto line = base::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    auto v = json::Parse(line);
    pieces.push_back(v ? flattenRecord("line " + std::to_string(n), *v) : std::string(line));
  }
  if (pieces.empty()) return chunkWindow(text, kWindow, kOverlap);
  return pieces;
}

std::string encode(const std::u32string& runes, size_t from, size_t to) {
  std::string out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) base::AppendRune(out, runes[i]);
  return out;
}

}  // namespace

std::vector<std::string> chunkWindow(std::string_view text, int size, int overlap) {
  if (size <= 0) size = kWindow;
  if (overlap < 0 || overlap >= size) overlap = size / 6;
  std::u32string runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto r = base::DecodeRune(text.substr(i));
    runes.push_back(r.cp);
    i += r.width;
  }
  const size_t n = runes.size();
  const auto usize = static_cast<size_t>(size);
  if (n <= usize) return {std::string(text)};
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < n) {
    size_t end = start + usize;
    if (end >= n) {
      pieces.push_back(trim(encode(runes, start, n)));
      break;
    }
    size_t half = start + usize / 2;
    auto find = [&](char32_t c) -> size_t {
      for (size_t i = end; i > half; --i) {
        if (runes[i] == c) return i;
      }
      return 0;
    };
    size_t cut = find(U'\n');
    if (cut == 0 || cut == end) cut = find(U' ');
    if (cut == 0) cut = end;
    auto piece = trim(encode(runes, start, cut));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    size_t next = cut > static_cast<size_t>(overlap) ? cut - overlap : 0;
    start = next > start ? next : cut;
  }
  return pieces;
}

std::vector<Chunk> ChunkText(std::string_view path, std::string_view text) {
  // One repair up front: every cutter then sees valid UTF-8, and an invalid byte
  // becomes U+FFFD wherever it ends up.
  std::string clean = base::RepairUtf8(base::TrimUnicodeSpace(text));
  if (clean.empty()) return {};
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : base::ToLowerAscii(last.substr(dot));
  std::vector<std::string> pieces;
  if (ext == ".json") {
    pieces = chunkJSON(clean);
  } else if (ext == ".jsonl" || ext == ".ndjson") {
    pieces = chunkJSONL(clean);
  } else {
    pieces = chunkWindow(clean, kWindow, kOverlap);
  }
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto t = base::TrimUnicodeSpace(pieces[i]);
    if (!t.empty()) chunks.push_back({static_cast<int64_t>(i), std::string(t)});
  }
  return chunks;
}

}  // namespace zar::vectors
