#include "files/index/mime.h"
#include "base/pathutil.h"
#include "base/unicode.h"

#include <unordered_map>


namespace zar::files {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Both tables are built by their first caller (the other callers of the moment wait
// for it): a command that never asks for a file's type, as most short ones, pays
// nothing for them at start.
const Table& servedTable() {
  static const Table table = [] {
    Table t;
    auto add = [&t](std::string_view type, std::initializer_list<std::string_view> exts) {
      for (std::string_view e : exts) t.emplace(e, type);
    };
    add("text/plain; charset=utf-8", {".c", ".cpp", ".go", ".h", ".java", ".jsx", ".log", ".py", ".rs", ".sh",
                                      ".toml", ".ts", ".tsx", ".txt", ".yaml", ".yml"});
    add("text/markdown; charset=utf-8", {".markdown", ".md"});
    add("text/html; charset=utf-8", {".htm", ".html"});
    add("text/css; charset=utf-8", {".css"});
    add("text/javascript; charset=utf-8", {".js", ".mjs"});
    add("text/rtf", {".rtf"});
    add("application/json", {".json"});
    add("application/xml", {".xml"});
    add("application/pdf", {".pdf"});
    add("application/zip", {".zip"});
    add("application/mbox", {".mbox"});
    add("message/rfc822", {".eml"});
    add("application/vnd.sqlite3", {".db", ".sqlite"});
    add("application/vnd.adobe.flash.movie", {".swf"});
    add("application/x-commodore-sid", {".sid"});
    add("application/vnd.zar.trackerlab+json", {".trackerlab"});
    add("application/vnd.zar.d64ira+json", {".d64ira"});
    add("application/vnd.oasis.opendocument.text", {".odt"});
    add("application/vnd.oasis.opendocument.spreadsheet", {".ods"});
    add("application/vnd.oasis.opendocument.presentation", {".odp"});
    add("application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"});
    add("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"});
    add("application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"});
    add("image/jpeg", {".jpeg", ".jpg"});
    add("image/png", {".png"});
    add("image/gif", {".gif"});
    add("image/webp", {".webp"});
    add("image/bmp", {".bmp"});
    add("image/tiff", {".tif", ".tiff"});
    add("image/x-icon", {".ico"});
    add("image/svg+xml", {".svg"});
    add("image/avif", {".avif"});
    add("image/heic", {".heic", ".heif"});
    add("audio/mpeg", {".mp3"});
    add("audio/wav", {".wav"});
    add("audio/ogg", {".oga", ".ogg"});
    add("audio/flac", {".flac"});
    add("audio/mp4", {".m4a"});
    add("audio/aac", {".aac"});
    add("audio/x-mod", {".mod"});
    add("audio/x-xm", {".xm"});
    add("audio/x-it", {".it"});
    add("audio/x-s3m", {".s3m"});
    add("video/mp4", {".mp4"});
    add("video/webm", {".webm"});
    add("video/quicktime", {".mov"});
    add("video/x-matroska", {".mkv"});
    add("video/ogg", {".ogv"});
    add("font/ttf", {".ttf"});
    add("font/otf", {".otf"});
    add("font/woff", {".woff"});
    add("font/woff2", {".woff2"});
    return t;
  }();
  return table;
}

// The stored types for names whose content the sniffer can only call text, ZIP or binary.
const Table& fallbackTable() {
  static const Table table = [] {
    Table t;
    auto add = [&t](std::string_view type, std::initializer_list<std::string_view> exts) {
      for (std::string_view e : exts) t.emplace(e, type);
    };
    add("application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"});
    add("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"});
    add("application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"});
    add("application/vnd.oasis.opendocument.text", {".odt"});
    add("application/vnd.oasis.opendocument.spreadsheet", {".ods"});
    add("application/vnd.oasis.opendocument.presentation", {".odp"});
    add("application/epub+zip", {".epub"});
    add("application/java-archive", {".jar"});
    add("image/heic", {".heic"});
    add("image/heif", {".heif"});
    add("image/avif", {".avif"});
    add("image/svg+xml", {".svg"});
    add("message/rfc822", {".eml"});
    add("application/mbox", {".mbox"});
    add("text/markdown", {".md"});
    add("text/csv", {".csv"});
    add("text/tab-separated-values", {".tsv"});
    add("application/json", {".json", ".canvas", ".sitetree", ".layout", ".article", ".note"});
    add("application/yaml", {".yaml", ".yml"});
    add("application/toml", {".toml"});
    add("text/plain", {".ini"});
    add("text/x-go", {".go"});
    add("text/x-rust", {".rs"});
    add("text/x-python", {".py"});
    add("text/x-ruby", {".rb"});
    add("text/x-java", {".java"});
    add("text/x-c", {".c", ".h"});
    add("text/x-c++", {".cc", ".cpp", ".hpp"});
    add("text/x-csharp", {".cs"});
    add("text/x-shellscript", {".sh"});
    add("application/sql", {".sql"});
    add("text/typescript", {".ts", ".tsx"});
    add("text/javascript", {".js", ".jsx"});
    add("text/css", {".css"});
    add("text/html", {".html", ".htm"});
    add("text/xml", {".xml"});
    add("application/rtf", {".rtf"});
    add("font/collection", {".ttc"});
    add("application/vnd.sqlite3", {".sqlite", ".db"});
    add("application/vnd.adobe.flash.movie", {".swf"});
    add("application/x-commodore-sid", {".sid"});
    add("audio/x-mod", {".mod"});
    add("audio/x-xm", {".xm"});
    add("audio/x-it", {".it"});
    add("audio/x-s3m", {".s3m"});
    add("application/vnd.zar.trackerlab+json", {".trackerlab"});
    add("application/vnd.zar.d64ira+json", {".d64ira"});
    return t;
  }();
  return table;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }


// ---- WHATWG MIME sniffing, in the order of the standard's "rules for identifying an
// unknown MIME type" as HTTP servers apply them (no scriptable-type opt-out).

constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

// A tag such as "<!DOCTYPE HTML" matched without regard to ASCII case, then a
// space or '>'; leading white space skipped.
bool htmlMatch(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char db = static_cast<unsigned char>(d[i]);
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  return isTagEnd(static_cast<unsigned char>(d[tag.size()]));
}

bool maskedMatch(std::string_view d, std::string_view mask, std::string_view pat) {
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool mp4Match(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool hasBinaryByte(std::string_view d) {
  for (unsigned char b : d) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view sig;
  std::string_view type;
};
struct Masked {
  std::string_view mask;
  std::string_view pat;
  std::string_view type;
};

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

}  // namespace

std::string detectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  size_t first = 0;
  while (first < d.size() && isWS(static_cast<unsigned char>(d[first]))) ++first;
  std::string_view ws = d.substr(first);

  for (std::string_view tag : kHtmlTags)
    if (htmlMatch(ws, tag)) return "text/html; charset=utf-8";
  if (startsWith(ws, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";

  static constexpr Masked kBoms[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const Masked& m : kBoms)
    if (maskedMatch(d, m.mask, m.pat)) return std::string(m.type);

  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},                  {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const Exact& e : kImages)
    if (startsWith(d, e.sig)) return std::string(e.type);
  constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  if (maskedMatch(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (startsWith(d, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (startsWith(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  if (maskedMatch(d, kRiffMask, "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
  if (startsWith(d, "ID3")) return "audio/mpeg";
  if (startsWith(d, "OggS\x00"sv)) return "application/ogg";
  if (startsWith(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (maskedMatch(d, kRiffMask, "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
  if (maskedMatch(d, kRiffMask, "RIFF\x00\x00\x00\x00" "WAVE"sv)) return "audio/wave";
  if (mp4Match(d)) return "video/mp4";
  if (startsWith(d, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // Embedded OpenType: only the "LP" at offset 34 counts.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr Exact kTail[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00" "asm"sv, "application/wasm"},
  };
  for (const Exact& e : kTail)
    if (startsWith(d, e.sig)) return std::string(e.type);

  if (!hasBinaryByte(ws)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string MIME(std::string_view name) {
  std::string ext = base::LowerExt(name);
  if (!ext.empty()) {
    const Table& t = servedTable();
    if (auto it = t.find(ext); it != t.end()) return std::string(it->second);
  }
  return "application/octet-stream";
}

std::string SniffMime(std::string_view name, std::string_view head) {
  const size_t n = head.size();
  if (n == 0) return {};
  if (n >= 16 && head.substr(0, 16) == "SQLite format 3\x00"sv) return "application/vnd.sqlite3";
  if (n >= 3 && (startsWith(head, "FWS") || startsWith(head, "CWS") || startsWith(head, "ZWS")))
    return "application/vnd.adobe.flash.movie";
  if (n >= 4 && (startsWith(head, "PSID") || startsWith(head, "RSID"))) return "application/x-commodore-sid";
  if (n >= 17 && startsWith(head, "Extended Module: ")) return "audio/x-xm";
  if (n >= 4 && startsWith(head, "IMPM")) return "audio/x-it";
  if (n >= 48 && head.substr(44, 4) == "SCRM") return "audio/x-s3m";
  if (n >= 1084) {
    std::string_view sig = head.substr(1080, 4);
    if (sig == "M.K." || sig == "M!K!" || sig == "FLT4" || sig == "FLT8" || sig == "4CHN" || sig == "6CHN" ||
        sig == "8CHN")
      return "audio/x-mod";
  }
  if (contains(head, "\"format\"")) {
    if (contains(head, "\"zar.tracker.lab.snapshot\"")) return "application/vnd.zar.trackerlab+json";
    if (contains(head, "\"zar.c64.lab.snapshot\"")) return "application/vnd.zar.d64ira+json";
  }

  std::string sniffed = detectContentType(head);
  std::string_view cut = sniffed;
  cut = cut.substr(0, cut.find(';'));
  cut = base::TrimUnicodeSpace(cut);
  if (cut.empty() || cut == "text/plain" || cut == "application/zip" || cut == "application/octet-stream") {
    std::string ext = base::LowerExt(name);
    if (!ext.empty()) {
      const Table& t = fallbackTable();
      if (auto it = t.find(ext); it != t.end()) return std::string(it->second);
    }
  }
  return std::string(cut);
}

std::string MimeCategory(std::string_view type) {
  if (type.empty()) return {};
  size_t slash = type.find('/');
  std::string_view top = type.substr(0, slash);
  std::string_view sub = slash == std::string_view::npos ? std::string_view() : type.substr(slash + 1);
  if (top == "audio" || top == "image" || top == "video" || top == "font") return std::string(top);
  if (top == "message") return "mail";
  if (top == "text") return "text";
  if (sub == "pdf" || sub == "rtf" || sub == "msword" || contains(sub, "wordprocessing") ||
      contains(sub, "opendocument.text"))
    return "document";
  if (contains(sub, "spreadsheet") || contains(sub, "ms-excel")) return "spreadsheet";
  if (contains(sub, "presentation") || contains(sub, "ms-powerpoint")) return "slides";
  if (sub == "zip" || sub == "x-tar" || sub == "gzip" || sub == "x-7z-compressed" || sub == "x-rar-compressed" ||
      sub == "java-archive" || sub == "epub+zip")
    return "archive";
  if (sub == "x-commodore-sid" || sub == "x-mod" || sub == "x-xm" || sub == "x-it" || sub == "x-s3m") return "audio";
  if (sub == "vnd.zar.trackerlab+json" || sub == "vnd.zar.d64ira+json") return "data";
  if (sub == "vnd.adobe.flash.movie") return "executable";
  if (sub == "vnd.sqlite3" || sub == "sql" || sub == "json" || sub == "yaml" || sub == "toml" || sub == "mbox")
    return "data";
  return "binary";
}

}  // namespace zar::files
