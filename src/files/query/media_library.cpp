// Media library vocabulary and queries. All filter values are bound parameters; the
// statement text varies only with the filters present and the list lengths.
#include "files/query/media_library.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/strings.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr int kMaxMediaPage = 100;

struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> extensions;
};

// In lookup order: mediaKindOfExtension takes the first kind that lists an extension.
const std::array<KindRow, 4>& kindTable() {
  static const std::array<KindRow, 4> rows{{
      {"image",
       {".svg", ".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".ico", ".heic", ".heif", ".tif", ".tiff", ".avif"}},
      {"video", {".mp4", ".m4v", ".mov", ".webm", ".mkv", ".ogv", ".avi", ".wmv", ".flv", ".mpg", ".mpeg", ".3gp"}},
      {"audio", {".mp3", ".wav", ".ogg", ".oga", ".flac", ".m4a", ".aac"}},
      {"pdf", {".pdf"}},
  }};
  return rows;
}

struct FormatRow {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> extensions;
};

// The order decides lookups: the first row that matches wins.
const std::vector<FormatRow>& formatTable() {
  static const std::vector<FormatRow> rows{
      {"jpeg", "JPEG", {".jpg", ".jpeg"}},
      {"png", "PNG", {".png"}},
      {"gif", "GIF", {".gif"}},
      {"webp", "WebP", {".webp"}},
      {"bmp", "BMP", {".bmp"}},
      {"ico", "ICO", {".ico"}},
      {"heic", "HEIC", {".heic", ".heif"}},
      {"tiff", "TIFF", {".tif", ".tiff"}},
      {"avif", "AVIF", {".avif"}},
      {"svg", "SVG", {".svg"}},
      {"mp4", "MP4", {".mp4", ".m4v"}},
      {"mov", "MOV", {".mov"}},
      {"webm", "WebM", {".webm"}},
      {"mkv", "MKV", {".mkv"}},
      {"ogv", "OGV", {".ogv"}},
      {"avi", "AVI", {".avi"}},
      {"wmv", "WMV", {".wmv"}},
      {"flv", "FLV", {".flv"}},
      {"mpeg", "MPEG", {".mpg", ".mpeg"}},
      {"3gp", "3GP", {".3gp"}},
      {"mp3", "MP3", {".mp3"}},
      {"wav", "WAV", {".wav"}},
      {"ogg", "Ogg", {".ogg"}},
      {"oga", "OGA", {".oga"}},
      {"flac", "FLAC", {".flac"}},
      {"m4a", "M4A", {".m4a"}},
      {"aac", "AAC", {".aac"}},
      {"pdf", "PDF", {".pdf"}},
  };
  return rows;
}

MediaFormat formatOf(const FormatRow& row) {
  MediaFormat f;
  f.ID = std::string(row.id);
  f.Label = std::string(row.label);
  for (auto e : row.extensions) f.Extensions.emplace_back(e);
  return f;
}

// A non-empty text without a leading dot gets one; then lower-cased.
std::string dottedLower(std::string_view ext) {
  std::string out;
  if (!ext.empty() && ext.front() != '.') out.push_back('.');
  out.append(ext);
  return base::ToLowerAscii(out);
}

// Binds text arguments to 1..n and returns the next free index.
Result<int> bindTexts(Stmt& st, const std::vector<std::string>& args) {
  int n = 1;
  for (const auto& a : args) ZAR_CHECK(st.Bind(n++, a));
  return n;
}

std::string mediaWhere(std::string_view volume, const std::vector<std::string>& exclude_volumes,
                       const std::vector<std::string>& extensions, std::string_view query,
                       std::vector<std::string>& args) {
  std::string where;
  mediaVolumeWhere(where, args, volume, exclude_volumes);
  mediaExtensionWhere(where, args, extensions);
  mediaQueryWhere(where, args, query);
  return where;
}

Result<int64_t> mediaCount(Conn& conn, const std::string& where, const std::vector<std::string>& args) {
  auto st = ZAR_TRY(conn.Prepare("SELECT COUNT(*) FROM files WHERE " + where));
  (void)ZAR_TRY(bindTexts(st, args));
  auto row = ZAR_TRY(st.Step());
  return row ? st.Int64(0) : 0;
}

Result<MediaPageResult> mediaPage(const Store& store, std::string_view volume,
                                  const std::vector<std::string>& exclude_volumes,
                                  const std::vector<std::string>& extensions, std::string_view folder,
                                  std::string_view query, int offset, int limit, std::string_view sort,
                                  std::string_view order) {
  std::vector<std::string> args;
  std::string where = mediaWhere(volume, exclude_volumes, extensions, query, args);
  mediaFolderWhere(where, args, folder);

  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("media page count: %w", lease.error()));
  Conn& conn = **lease;

  MediaPageResult out;
  auto total = mediaCount(conn, where, args);
  if (!total) return Fail(Errorf("media page count: %w", total.error()));
  out.Total = *total;

  int page = limit < 1 || limit > kMaxMediaPage ? kMaxMediaPage : limit;
  int skip = offset < 0 ? 0 : offset;
  {
    auto st = conn.Prepare(recordSelect() + "FROM files WHERE " + where + " ORDER BY " + mediaOrderClause(sort, order) +
                           " LIMIT ? OFFSET ?");
    if (!st) return Fail(Errorf("media page: %w", st.error()));
    auto next = bindTexts(*st, args);
    if (!next) return Fail(Errorf("media page: %w", next.error()));
    auto bound = st->Bind(*next, page);
    if (bound) bound = st->Bind(*next + 1, skip);
    if (!bound) return Fail(Errorf("media page: %w", bound.error()));
    while (ZAR_TRY(st->Step())) out.Files.push_back(ZAR_TRY(scanRecord(*st)));
  }
  ZAR_CHECK(enrichLinks(conn, out.Files));
  for (auto& r : out.Files) r = HydrateRecordPath(r);
  return out;
}

}  // namespace

MediaKind ParseMediaKind(std::string_view text) {
  std::string t = base::ToLowerAscii(base::TrimSpace(text));
  if (t.empty() || t == "image" || t == "images") return "image";
  if (t == "video" || t == "videos") return "video";
  if (t == "audio" || t == "sound") return "audio";
  if (t == "pdf" || t == "pdfs") return "pdf";
  return "";
}

std::vector<std::string> mediaExtensions(std::string_view kind) {
  for (const auto& row : kindTable()) {
    if (row.kind == kind) return {row.extensions.begin(), row.extensions.end()};
  }
  return {};
}

MediaKind mediaKindOfExtension(std::string_view ext) {
  if (ext.empty()) return "";
  std::string e = dottedLower(ext);
  for (const auto& row : kindTable()) {
    if (std::find(row.extensions.begin(), row.extensions.end(), e) != row.extensions.end())
      return std::string(row.kind);
  }
  return "";
}

std::optional<MediaFormat> resolveFormat(std::string_view text) {
  std::string t = base::ToLowerAscii(base::TrimSpace(text));
  if (!t.empty() && t.front() == '.') t.erase(0, 1);
  if (t.empty()) return std::nullopt;
  for (const auto& row : formatTable()) {
    if (t == row.id || t == base::ToLowerAscii(row.label)) return formatOf(row);
    for (auto e : row.extensions) {
      if (e.substr(1) == t) return formatOf(row);
    }
  }
  return std::nullopt;
}

std::optional<MediaFormat> formatGroupOf(std::string_view ext) {
  std::string e = base::ToLowerAscii(ext);
  for (const auto& row : formatTable()) {
    if (std::find(row.extensions.begin(), row.extensions.end(), e) != row.extensions.end()) return formatOf(row);
  }
  return std::nullopt;
}

std::optional<MediaFormat> ResolveMediaFormat(std::string_view text) { return resolveFormat(text); }

std::vector<MediaFormat> MediaFormatTable() {
  std::vector<MediaFormat> out;
  for (const auto& row : formatTable()) out.push_back(formatOf(row));
  return out;
}

std::optional<MediaFormat> MediaFormatGroupOf(std::string_view ext) { return formatGroupOf(ext); }

bool MatchesMediaExtension(std::string_view ext, const std::vector<std::string>& list) {
  std::string e = dottedLower(ext);
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return dottedLower(entry) == e; });
}

std::string sqlPlaceholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

void mediaVolumeWhere(std::string& where, std::vector<std::string>& args, std::string_view volume,
                      const std::vector<std::string>& exclude_volumes) {
  where += "1=1";
  if (!volume.empty()) {
    where += " AND volume = ?";
    args.emplace_back(volume);
  }
  for (const auto& v : exclude_volumes) {
    where += " AND volume != ?";
    args.emplace_back(volumeOrHome(v));
  }
}

void mediaExtensionWhere(std::string& where, std::vector<std::string>& args,
                         const std::vector<std::string>& extensions) {
  if (extensions.empty()) {
    where += " AND 0";
    return;
  }
  where += " AND lower(extension) IN (" + sqlPlaceholders(extensions.size()) + ")";
  args.insert(args.end(), extensions.begin(), extensions.end());
}

void mediaQueryWhere(std::string& where, std::vector<std::string>& args, std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return;
  // The query is a LIKE pattern of its own: "%" and "_" in it are wildcards. It is
  // still bound, never part of the statement text.
  where += " AND (lower(path) LIKE ? OR lower(name) LIKE ?)";
  std::string pattern = "%" + base::ToLowerAscii(q) + "%";
  args.push_back(pattern);
  args.push_back(std::move(pattern));
}

void mediaFolderWhere(std::string& where, std::vector<std::string>& args, std::string_view folder) {
  std::string_view f = base::TrimSpace(folder);
  if (f.empty()) return;
  if (f.front() == '@') {
    auto zp = ParseZarPath(f);
    if (!zp) {
      // An unusable folder shows an empty page rather than failing the whole view.
      where += " AND 0";
      return;
    }
    where += " AND volume = ?";
    args.emplace_back(volumeOrHome(zp->Volume));
    if (!zp->Rel.empty()) {
      std::string vp = FormatZarPath(zp->Volume, zp->Rel);
      where += " AND path LIKE ? ESCAPE '\\' AND path != ?";
      args.push_back(belowPattern(vp));
      args.push_back(std::move(vp));
    }
    return;
  }
  if (f == ".") {
    where += " AND volume = ? AND parent = ''";
    args.emplace_back("home");
    return;
  }
  where += " AND volume = ? AND parent = ?";
  args.emplace_back("home");
  args.push_back(MustSlash(f));
}

std::string mediaOrderClause(std::string_view sort, std::string_view order) {
  std::string dir = base::EqualFoldAscii(order, "desc") ? "DESC" : "ASC";
  std::string_view tie = ", lower(name) ASC, path ASC";
  if (sort == "ext") return "lower(extension) " + dir + std::string(tie);
  if (sort == "size") return "size " + dir + std::string(tie);
  if (sort == "created") return "created " + dir + std::string(tie);
  if (sort == "modified") return "modified " + dir + std::string(tie);
  return "lower(name) " + dir + ", path ASC";
}

std::string mediaFolderKeyFromParent(std::string_view volume, std::string_view parent) {
  if (volume.empty() || volume == "home") return parent.empty() ? std::string(".") : std::string(parent);
  return FormatZarPath(volume, parent);
}

Result<MediaPageResult> MediaPage(const Store& store, std::string_view volume,
                                  const std::vector<std::string>& exclude_volumes,
                                  const std::vector<std::string>& extensions, std::string_view folder,
                                  std::string_view query, int offset, int limit, std::string_view sort,
                                  std::string_view order) {
  return mediaPage(store, volume, exclude_volumes, extensions, folder, query, offset, limit, sort, order);
}

Result<std::vector<DirNode>> mediaFolderStats(const Store& store, std::string_view volume,
                                              const std::vector<std::string>& exclude_volumes,
                                              const std::vector<std::string>& extensions, std::string_view query) {
  std::vector<std::string> args;
  std::string where = mediaWhere(volume, exclude_volumes, extensions, query, args);

  auto lease = store.readConn();
  if (!lease) return Fail(Errorf("media folder stats: %w", lease.error()));
  Conn& conn = **lease;
  auto st = conn.Prepare("SELECT volume, parent, COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE " + where +
                         " GROUP BY volume, parent");
  if (!st) return Fail(Errorf("media folder stats: %w", st.error()));
  auto bound = bindTexts(*st, args);
  if (!bound) return Fail(Errorf("media folder stats: %w", bound.error()));

  // Keyed by volume as well as by folder key, so a home folder whose name looks like
  // another volume's path never merges its counts with that volume's.
  std::map<std::pair<std::string, std::string>, DirNode> nodes;
  while (ZAR_TRY(st->Step())) {
    std::string vol(volumeOrHome(st->TextView(0)));
    std::string parent = st->Text(1);
    std::string key = mediaFolderKeyFromParent(vol, parent);
    auto [it, fresh] = nodes.try_emplace({vol, key});
    DirNode& node = it->second;
    if (fresh) {
      node.Path = key;
      if (!parent.empty()) node.Name = baseName(parent);
    }
    node.Files += st->Int64(2);
    node.Bytes += st->Int64(3);
  }
  std::vector<DirNode> out;
  out.reserve(nodes.size());
  for (auto& [k, n] : nodes) out.push_back(std::move(n));
  std::sort(out.begin(), out.end(),
            [](const DirNode& a, const DirNode& b) { return base::ToLowerAscii(a.Path) < base::ToLowerAscii(b.Path); });
  return out;
}

}  // namespace zar::files
