// The media library: the four media kinds with their extension lists, the table of 28
// formats, and the index queries behind a library view (one page of matching rows with
// the total, and the folders that hold such rows). The tables are constant; every
// function is pure or a read on the store's pooled connections, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/query/listing.h"
#include "files/index/record.h"

namespace zar::files {

class Store;

// One of "image", "video", "audio", "pdf".
using MediaKind = std::string;

// One row of the format table; Files is a count the engine fills (0 here).
struct MediaFormat {
  std::string ID;
  std::string Label;
  std::vector<std::string> Extensions;
  int Files = 0;

  bool operator==(const MediaFormat&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &MediaFormat::ID), json::Field("label", &MediaFormat::Label),
                        json::Field("extensions", &MediaFormat::Extensions), json::Field("files", &MediaFormat::Files));
  }
};

// The number and size of the files of one kind.
struct MediaKindStat {
  std::string ID;
  int Files = 0;
  int64_t Bytes = 0;

  bool operator==(const MediaKindStat&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &MediaKindStat::ID), json::Field("files", &MediaKindStat::Files),
                        json::Field("bytes", &MediaKindStat::Bytes));
  }
};

// A media library request.
struct MediaOpts {
  std::string Volume;  // the volume whose index is read; "" for the home index
  std::vector<std::string> ExcludeVolumes;
  std::string Kind;
  std::string Ext;  // a format id, label or extension
  std::string Folder;
  std::string Query;
  int Offset = 0;
  int Limit = 0;
  std::string Sort;
  std::string Order;
};

// A media library view, filled by the engine.
struct MediaListing {
  std::string Kind;
  std::string Folder;
  std::string Ext;
  std::string Query;
  std::vector<MediaKindStat> Kinds;
  std::vector<MediaFormat> Formats;
  std::vector<DirNode> Folders;
  std::vector<Record> Files;
  int TotalFiles = 0;
  int Offset = 0;
  bool Truncated = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("kind", &MediaListing::Kind), Field("folder", &MediaListing::Folder, OmitEmpty),
                        Field("ext", &MediaListing::Ext, OmitEmpty), Field("q", &MediaListing::Query, OmitEmpty),
                        Field("kinds", &MediaListing::Kinds), Field("formats", &MediaListing::Formats),
                        Field("folders", &MediaListing::Folders), Field("files", &MediaListing::Files),
                        Field("totalFiles", &MediaListing::TotalFiles),
                        Field("offset", &MediaListing::Offset, OmitEmpty),
                        Field("truncated", &MediaListing::Truncated, OmitEmpty));
  }
};

// One page of media rows and the number of rows matching before paging.
struct MediaPageResult {
  int64_t Total = 0;
  std::vector<Record> Files;
};

// ---- Kinds and formats ----
// The kind a request names ("" asks for images), or "" when it names none.
MediaKind ParseMediaKind(std::string_view text);
// A fresh copy of the kind's extensions (exact kind text); empty for anything else.
std::vector<std::string> mediaExtensions(std::string_view kind);
// The first kind whose list holds the extension (dot optional, any case), or "".
MediaKind mediaKindOfExtension(std::string_view ext);
// The format a text names by id, label or extension (any case, one dot optional).
std::optional<MediaFormat> ResolveMediaFormat(std::string_view text);
// The format whose row lists exactly this extension (lower-cased, dot required).
std::optional<MediaFormat> MediaFormatGroupOf(std::string_view ext);
// Whether the extension equals an entry, both with a leading dot and lower-cased.
bool MatchesMediaExtension(std::string_view ext, const std::vector<std::string>& list);
// Every row of the format table, in its order, with Files 0.
std::vector<MediaFormat> MediaFormatTable();
// The table lookups behind ResolveMediaFormat and MediaFormatGroupOf.
std::optional<MediaFormat> resolveFormat(std::string_view text);
std::optional<MediaFormat> formatGroupOf(std::string_view ext);

// ---- Index queries ----
// The total and one page (1..100, else 100) of the media rows, each with link state and
// a volume path. volume "" reads every volume of the index.
Result<MediaPageResult> MediaPage(const Store& store, std::string_view volume,
                                  const std::vector<std::string>& exclude_volumes,
                                  const std::vector<std::string>& extensions, std::string_view folder,
                                  std::string_view query, int offset, int limit, std::string_view sort,
                                  std::string_view order);
// The folders holding media rows (keys as the folder filter takes them), sorted by
// lower-cased key, each with the number and size of its direct media rows.
Result<std::vector<DirNode>> mediaFolderStats(const Store& store, std::string_view volume,
                                              const std::vector<std::string>& exclude_volumes,
                                              const std::vector<std::string>& extensions, std::string_view query);

// ---- Builders of the media WHERE text, shared with other record lists ----
// Appends "1=1", the volume and the excluded volumes ("" excludes "home").
void mediaVolumeWhere(std::string& where, std::vector<std::string>& args, std::string_view volume,
                      const std::vector<std::string>& exclude_volumes);
// Appends the extension set; an empty list matches nothing.
void mediaExtensionWhere(std::string& where, std::vector<std::string>& args,
                         const std::vector<std::string>& extensions);
// Appends a name-or-path substring test for a non-blank query; LIKE wildcards in it
// match only themselves.
void mediaQueryWhere(std::string& where, std::vector<std::string>& args, std::string_view query);
// Appends the folder filter: a volume path selects its whole subtree, "." the home
// root's direct rows, any other text the direct rows of that home folder.
void mediaFolderWhere(std::string& where, std::vector<std::string>& args, std::string_view folder);
// The ORDER BY text (without the keywords) of a sort key and order.
std::string mediaOrderClause(std::string_view sort, std::string_view order);
// The folder key of a (volume, parent) row group.
std::string mediaFolderKeyFromParent(std::string_view volume, std::string_view parent);
// n placeholders joined with ", ".
std::string sqlPlaceholders(size_t n);

}  // namespace zar::files
