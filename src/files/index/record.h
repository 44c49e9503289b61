// The file record: the in-memory form of one row of the index's `files` table and the
// file object of every JSON API, with its reference lists, managed-link state and the
// scan summaries. Plain values: copy them freely; a copy owns its lists and its Link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace zar::files {

// The content kind of a record: one of the three values below.
using Kind = std::string;
inline constexpr std::string_view KindText = "text";
inline constexpr std::string_view KindBinary = "binary";
inline constexpr std::string_view KindUnknown = "unknown";

// The state of a managed link file; one row of `link_refs` in memory.
struct LinkIndex {
  std::string Target;
  std::string TargetKind;
  std::string Resolved;
  std::string State;

  bool operator==(const LinkIndex&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("target", &LinkIndex::Target), json::Field("targetKind", &LinkIndex::TargetKind),
                        json::Field("resolved", &LinkIndex::Resolved, json::OmitEmpty),
                        json::Field("state", &LinkIndex::State));
  }
};

// One file node of a canvas that names a file.
struct CanvasRef {
  std::string Node;    // node id
  std::string Target;  // stored path
  bool operator==(const CanvasRef&) const = default;
};

// One file reference of an article, note, typed document or sidecar.
struct ArticleRef {
  std::string Block;  // block id, or a fixed key for a reference that is not a block
  std::string Target;
  bool operator==(const ArticleRef&) const = default;
};

// One file or folder reference inside a site tree or a layout.
struct StructuredRef {
  std::string Via;       // "sitetree" or "layout"
  std::string Location;  // JSON pointer to the referring value, unique within the document
  std::string Label;
  std::string Target;
  bool operator==(const StructuredRef&) const = default;
};

// One indexed file or folder entry. Fields without a JSON name are never serialised.
struct Record {
  std::string Volume;  // "home" is the project folder; empty is stored as "home"
  std::string Path;    // stored project path "@<volume>/<rel>" (old rows may be bare)
  std::string Name;
  std::string Extension;  // lower case with its dot, "" when none
  int64_t Size = 0;
  base::Time Modified;  // UTC
  std::optional<base::Time> Created;
  std::string Permissions;  // four octal digits, "0644"
  files::Kind Kind;
  std::string Mime;
  uint64_t Lines = 0;
  bool Symlink = false;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;
  std::string Camera;
  std::optional<base::Time> Taken;
  std::string GPS;
  std::string FontFamily;
  std::string FontStyle;
  std::string Hash;     // 64 lower-case hex digits, "" when not hashed
  std::string URL;      // JSON only; never stored
  std::string Snippet;  // set by search; never stored
  double Score = 0;     // a meaning hit's similarity to the query (cosine, 1 is best); never stored

  std::string IndexText;  // extracted text for the full-text body
  bool IndexTextOK = false;
  std::string FTSSupplement;  // plugin search text added to the body

  std::vector<CanvasRef> CanvasRefs;
  bool CanvasRefsOK = false;
  std::vector<ArticleRef> ArticleRefs;
  bool ArticleRefsOK = false;
  std::vector<StructuredRef> StructuredRefs;
  bool StructuredRefsOK = false;

  std::optional<LinkIndex> Link;
  bool LinkOK = false;  // a managed link file whose Link is filled

  bool HeavyDone = false;  // column `heavy`
  base::Time FirstSeen;

  bool operator==(const Record&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(
        Field("volume", &Record::Volume, OmitEmpty), Field("path", &Record::Path), Field("name", &Record::Name),
        Field("extension", &Record::Extension), Field("size", &Record::Size), Field("modified", &Record::Modified),
        Field("created", &Record::Created, OmitEmpty), Field("permissions", &Record::Permissions),
        Field("kind", &Record::Kind), Field("mime", &Record::Mime, OmitEmpty), Field("lines", &Record::Lines),
        Field("symlink", &Record::Symlink), Field("width", &Record::Width, OmitEmpty),
        Field("height", &Record::Height, OmitEmpty), Field("duration", &Record::Duration, OmitEmpty),
        Field("camera", &Record::Camera, OmitEmpty), Field("taken", &Record::Taken, OmitEmpty),
        Field("gps", &Record::GPS, OmitEmpty), Field("fontFamily", &Record::FontFamily, OmitEmpty),
        Field("fontStyle", &Record::FontStyle, OmitEmpty), Field("hash", &Record::Hash, OmitEmpty),
        Field("url", &Record::URL, OmitEmpty), Field("snippet", &Record::Snippet, OmitEmpty),
        Field("score", &Record::Score, OmitEmpty), Field("link", &Record::Link, OmitEmpty), Field("firstSeen", &Record::FirstSeen));
  }
};

// A scan summary of one volume.
struct Meta {
  std::string Volume;
  base::Time ScannedAt;
  std::string Root;  // the absolute folder scanned
  int64_t Files = 0;
  int64_t Directories = 0;
  bool operator==(const Meta&) const = default;
};

// A scan summary as stored, with ScannedAt left as its stored text.
struct ScanMetaRow {
  std::string Volume;
  std::string ScannedAt;
  std::string Root;
  int64_t Files = 0;
  int64_t Directories = 0;
  bool operator==(const ScanMetaRow&) const = default;
};

// The 23 record columns in their fixed order; every record query selects exactly these
// (optionally followed by extra columns the caller scans after them).
inline constexpr std::string_view kRecordColumns =
    "volume, path, name, extension, size, modified, created, permissions, kind, mime, lines, symlink, width, height, "
    "duration, camera, taken, gps, font_family, font_style, hash, heavy, first_seen";
inline constexpr int kRecordColumnCount = 23;

}  // namespace zar::files
