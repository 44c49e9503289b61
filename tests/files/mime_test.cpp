#include "files/index/mime.h"

#include <gtest/gtest.h>

namespace zar::files {
namespace {

TEST(Mime, ServedByName) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.PDF", "application/pdf"},
      {"README", "application/octet-stream"},
      {"data.csv", "application/octet-stream"},
      {"x.heif", "image/heic"},
      {"a/b.RS", "text/plain; charset=utf-8"},
      {"my.folder/readme", "application/octet-stream"},
      {"my.folder\\readme", "application/octet-stream"},
      {"notes.md", "text/markdown; charset=utf-8"},
      {"s.d64ira", "application/vnd.zar.d64ira+json"},
      {"t.trackerlab", "application/vnd.zar.trackerlab+json"},
      {"f.woff2", "font/woff2"},
      {".wav", "audio/wav"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(MIME(name), want) << name;
}

TEST(Mime, SniffOwnSignatures) {
  std::string mod(1084, '\0');
  mod.replace(1080, 4, "M.K.");
  std::string s3m(48, '\0');
  s3m.replace(44, 4, "SCRM");
  const std::pair<std::string, const char*> cases[] = {
      {std::string("SQLite format 3\0rest", 20), "application/vnd.sqlite3"},
      {"CWS\x0a", "application/vnd.adobe.flash.movie"},
      {"PSID", "application/x-commodore-sid"},
      {"Extended Module: x", "audio/x-xm"},
      {"IMPM", "audio/x-it"},
      {s3m, "audio/x-s3m"},
      {mod, "audio/x-mod"},
      {mod.substr(0, 1083), "application/octet-stream"},
      {R"({"format": "zar.tracker.lab.snapshot"})", "application/vnd.zar.trackerlab+json"},
      {R"({"x": "zar.c64.lab.snapshot", "format": 1})", "application/vnd.zar.d64ira+json"},
      {R"({"kind": "zar.tracker.lab.snapshot"})", "text/plain"},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(SniffMime("unknown.bin", head), want) << head.substr(0, 20);
  // Own signatures win over the name.
  EXPECT_EQ(SniffMime("x.txt", R"({"format":"zar.tracker.lab.snapshot"})"), "application/vnd.zar.trackerlab+json");
}

TEST(Mime, SniffFallsBackToTheName) {
  EXPECT_EQ(SniffMime("x.rs", "fn main(){}"), "text/x-rust");
  EXPECT_EQ(SniffMime("x.c", "int main;"), "text/x-c");
  EXPECT_EQ(SniffMime("a.YAML", "k: v"), "application/yaml");
  EXPECT_EQ(SniffMime("page.txt", "<!DOCTYPE html><html>"), "text/html");
  EXPECT_EQ(SniffMime("x.heif", std::string("\0\0\0\0junk", 8)), "image/heif");
  EXPECT_EQ(SniffMime("a.docx", "PK\x03\x04rest"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(SniffMime("a.weird", "PK\x03\x04rest"), "application/zip");
  EXPECT_EQ(SniffMime("a.weird", "plain words"), "text/plain");
  EXPECT_EQ(SniffMime("a.md", "\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(SniffMime("a.txt", ""), "");
  // A snapshot whose markers lie beyond the head is typed by its extension.
  EXPECT_EQ(SniffMime("x.trackerlab", std::string(8192, ' ')), "application/vnd.zar.trackerlab+json");
}

TEST(Mime, WhatwgSniffer) {
  const std::pair<std::string, const char*> cases[] = {
      {"  \n<HTML>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // only listed tags, then space or '>'
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\t<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {std::string("\xFE\xFF\x00h", 4), "text/plain; charset=utf-16be"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {std::string("\0\0\1\0", 4), "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\1\2\3\4WEBPVP8 ", 16), "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {std::string("FORM\0\0\0\0AIFF", 12), "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\0", 5), "application/ogg"},
      {std::string("MThd\0\0\0\6", 8), "audio/midi"},
      {std::string("RIFF\0\0\0\0AVI ", 12), "video/avi"},
      {std::string("RIFF\0\0\0\0WAVE", 12), "audio/wave"},
      {std::string("\0\0\0\x14" "ftypisom\0\0\0\0mp42", 20), "video/mp4"},
      {std::string("\0\0\0\x18" "ftypmp41", 12), "application/octet-stream"},  // box longer than the data
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string("\0\1\0\0", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string("\0asm", 4), "application/wasm"},
      {"line\r\nline\x1B[0m", "text/plain; charset=utf-8"},
      {std::string("text\0bin", 8), "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(detectContentType(data), want) << data;
  std::string eot(40, 'a');
  eot.replace(34, 2, "LP");
  EXPECT_EQ(detectContentType(eot), "application/vnd.ms-fontobject");
  // Only the first 512 bytes are examined.
  EXPECT_EQ(detectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

TEST(Mime, Category) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"image/png", "image"},
      {"font/woff", "font"},
      {"message/rfc822", "mail"},
      {"text/rtf", "text"},
      {"application/rtf", "document"},
      {"application/pdf", "document"},
      {"application/vnd.oasis.opendocument.text", "document"},
      {"application/vnd.ms-excel.sheet.macroEnabled.12", "spreadsheet"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "slides"},
      {"application/x-gzip", "binary"},
      {"application/gzip", "archive"},
      {"application/epub+zip", "archive"},
      {"application/x-commodore-sid", "audio"},
      {"application/vnd.zar.d64ira+json", "data"},
      {"application/vnd.adobe.flash.movie", "executable"},
      {"application/json", "data"},
      {"application/JSON", "binary"},
      {"weird", "binary"},
  };
  for (auto [type, want] : cases) EXPECT_EQ(MimeCategory(type), want) << type;
}

}  // namespace
}  // namespace zar::files
