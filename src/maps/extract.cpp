#include "maps/extract.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "net/client.h"
#include "maps/archive.h"
#include "maps/download.h"
#include "maps/http.h"

namespace zar::maps {

net::Client& httpClient() {
  static net::Client client;
  return client;
}

namespace {

// A decimal or exponent number filling the whole text.
Result<double> parseNumber(std::string_view s) {
  std::string text(s);
  if (text.empty() || text.find_first_of(" \t\n\r\f\v") != std::string::npos)
    return Fail(Errorf("parsing \"%s\": invalid syntax", text));
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Fail(Errorf("parsing \"%s\": invalid syntax", text));
  if (errno == ERANGE && (v > 1 || v < -1)) return Fail(Errorf("parsing \"%s\": value out of range", text));
  return v;
}

constexpr int kMaxLeafDepth = 4;
constexpr uint64_t kMaxOutput = uint64_t{2} << 30;

int32_t e7(double deg) { return int32_t(std::round(deg * 1e7)); }

Status walk(const std::string& url, const std::vector<dirEntry>& dir, uint64_t limit, const bbox& box,
            const ProgressFunc& progress, const header& src, int depth, std::vector<std::pair<uint64_t, uint64_t>>& open,
            std::vector<dirEntry>& out) {
  for (const auto& e : dir) {
    if (e.RunLen > 0) {
      for (uint64_t i = 0; i < e.RunLen && e.TileID + i < limit; ++i) {
        if (box.Present && !tileInBBox(e.TileID + i, box.West, box.South, box.East, box.North)) continue;
        out.push_back({e.TileID + i, e.Offset, e.Length, 1});
      }
      continue;
    }
    if (e.TileID >= limit) continue;
    // A loop of leaf pointers, or nesting no real archive has, would never end.
    std::pair<uint64_t, uint64_t> span{e.Offset, e.Length};
    if (depth >= kMaxLeafDepth || std::find(open.begin(), open.end(), span) != open.end()) return Fail(ErrTooDeep);
    auto bytes = rangeGet(url, src.LeafDirectoryOffset + e.Offset,
                          src.LeafDirectoryOffset + e.Offset + e.Length - 1, progress);
    if (!bytes) return Fail(bytes.error());
    auto leaf = decodeDir(*bytes, src.InternalCompression);
    if (!leaf) return Fail(leaf.error());
    open.push_back(span);
    if (auto st = walk(url, *leaf, limit, box, progress, src, depth + 1, open, out); !st) return st;
    open.pop_back();
  }
  return {};
}

// An extraction's progress told as a download tells it: the bytes read so far, and,
// once the tiles are gathered, a total that adds the bytes still to read. An archive of
// thousands of contents makes as many range reads, so reports come at most every
// 250 ms, and the last one always.
class tally {
 public:
  explicit tally(const ProgressFunc& out) : out_(out) {}
  ProgressFunc func() {
    return [this](int64_t n, int64_t) {
      read_ += n;
      report(false);
    };
  }
  void expect(int64_t more) { total_ = read_ + more; }
  void finish() { report(true); }

 private:
  static constexpr std::chrono::milliseconds kEvery{250};
  void report(bool last) {
    if (!out_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && reported_ && now - at_ < kEvery) return;
    reported_ = true;
    at_ = now;
    out_(read_, total_);
  }
  const ProgressFunc& out_;
  int64_t read_ = 0;
  int64_t total_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

Result<std::string> rangeGet(const std::string& url, uint64_t first, uint64_t last, const ProgressFunc& progress) {
  if (last < first) return Fail(ErrEmptyRange);
  net::FetchOptions opts = requestOptions(size_t(last - first + 2));
  opts.Headers.Set("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  auto r = httpClient().Get(base::Context::Background(), url, opts);
  if (!r) return Fail(r.error());
  if (r->Status != 200 && r->Status != 206)
    return Fail(Errorf("maps: GET %s: %s", url, std::to_string(r->Status) + " " + std::string(net::StatusText(r->Status))));
  if (progress && !r->Body.empty()) progress(int64_t(r->Body.size()), 0);
  // Only the first read may end early, at the end of a small archive; everything else
  // must be exactly the span, so a 200 with the whole file never reaches the output.
  uint64_t want = last - first + 1;
  bool firstRead = first == 0 && last == kFirstRead - 1;
  bool ok = !r->BodyExceeded && (firstRead ? r->Body.size() <= want : r->Body.size() == want);
  if (!ok) {
    // A body cut at the read limit is reported by the length the server declared.
    int64_t got = r->BodyExceeded && r->ContentLength > 0 ? r->ContentLength : int64_t(r->Body.size());
    return Fail(Errorf("maps: GET %s: range answer has %d bytes, want %d", url, got, int64_t(want)));
  }
  return std::move(r->Body);
}

Result<std::string> ensureRange(const std::string& url, std::string_view head, uint64_t offset, uint64_t length,
                                const ProgressFunc& progress) {
  if (offset <= head.size() && length <= head.size() - offset) return std::string(head.substr(offset, length));
  if (length == 0) return Fail(ErrEmptyRange);
  return rangeGet(url, offset, offset + length - 1, progress);
}

Result<std::vector<dirEntry>> gatherTiles(const std::string& url, const std::vector<dirEntry>& root, uint64_t limit,
                                          bool hasBox, const ProgressFunc& progress, double west, double south,
                                          double east, double north, const header& src) {
  std::vector<dirEntry> out;
  std::vector<std::pair<uint64_t, uint64_t>> open;
  bbox box{hasBox, west, south, east, north};
  if (auto st = walk(url, root, limit, box, progress, src, 0, open, out); !st) return Fail(st.error());
  return out;
}

Result<std::string> buildArchive(const std::vector<dirEntry>& tiles, std::string_view metadata, const std::string& url,
                                 uint64_t tileDataOffset, header out, const ProgressFunc& progress) {
  std::map<uint64_t, uint64_t> placed;
  std::vector<std::pair<uint64_t, uint32_t>> fetch;
  std::vector<dirEntry> entries;
  uint64_t size = 0;
  for (const auto& t : tiles) {
    auto [it, fresh] = placed.try_emplace(t.Offset, size);
    if (fresh) {
      fetch.emplace_back(t.Offset, t.Length);
      size += t.Length;
    }
    entries.push_back({t.TileID, it->second, t.Length, 1});
  }
  auto dirs = encodeDirectories(entries, out.InternalCompression);
  if (!dirs) return Fail(dirs.error());
  uint64_t total = kHeaderLen + dirs->Root.size() + metadata.size() + dirs->Leaves.size() + size;
  if (total > kMaxOutput) return Fail(ErrTooBig);

  out.RootOffset = kHeaderLen;
  out.RootLength = dirs->Root.size();
  out.MetadataOffset = out.RootOffset + out.RootLength;
  out.MetadataLength = metadata.size();
  out.LeafDirectoryOffset = out.MetadataOffset + out.MetadataLength;
  out.LeafDirectoryLength = dirs->Leaves.size();
  out.TileDataOffset = out.LeafDirectoryOffset + out.LeafDirectoryLength;
  out.TileDataLength = size;
  out.AddressedTilesCount = entries.size();
  out.TileEntriesCount = entries.size();
  out.TileContentsCount = fetch.size();
  out.Clustered = 1;

  std::string bytes = serializeHeader(out);
  bytes.reserve(total);
  bytes += dirs->Root;
  bytes += metadata;
  bytes += dirs->Leaves;
  for (const auto& [off, len] : fetch) {
    if (len == 0) continue;
    auto body = rangeGet(url, tileDataOffset + off, tileDataOffset + off + len - 1, progress);
    if (!body) return Fail(body.error());
    bytes += *body;
  }
  return bytes;
}

Result<std::string> extractFrom(const std::string& src, int maxZoom, std::string_view boxText,
                                std::string_view sha256, const ProgressFunc& reported) {
  // Before any request: a box refused costs the source nothing.
  auto box = parseBBox(boxText);
  if (!box) return Fail(box.error());
  tally sums(reported);
  const ProgressFunc progress = sums.func();
  auto head = rangeGet(src, 0, kFirstRead - 1, progress);
  if (!head) return Fail(head.error());
  if (head->size() < kHeaderLen || head->compare(0, 7, "PMTiles") != 0 || uint8_t((*head)[7]) != 3)
    return Fail(ErrNotPMTiles);
  auto h = parseHeader(*head);
  if (!h) return Fail(h.error());
  if (h->Clustered != 1) return Fail(ErrNotClustered);
  auto rootBytes = ensureRange(src, *head, h->RootOffset, h->RootLength, progress);
  if (!rootBytes) return Fail(rootBytes.error());
  auto root = decodeDir(*rootBytes, h->InternalCompression);
  if (!root) return Fail(root.error());
  uint8_t z = (maxZoom < 0 || maxZoom > h->MaxZoom) ? h->MaxZoom : uint8_t(maxZoom);
  uint64_t limit = zxyToID(uint8_t(z + 1), 0, 0);
  auto tiles = gatherTiles(src, *root, limit, box->Present, progress, box->West, box->South, box->East, box->North, *h);
  if (!tiles) return Fail(tiles.error());
  if (tiles->empty()) return Fail(ErrNoTiles);
  if (h->MetadataLength == 0) return Fail(ErrEmptyRange);
  {
    // What is left to read: the metadata and each distinct content once.
    std::map<uint64_t, uint64_t> contents;
    for (const auto& t : *tiles) contents.emplace(t.Offset, t.Length);
    uint64_t left = h->MetadataLength;
    for (const auto& [offset, length] : contents) left += length;
    sums.expect(int64_t(left));
  }
  auto meta = rangeGet(src, h->MetadataOffset, h->MetadataOffset + h->MetadataLength - 1, progress);
  if (!meta) return Fail(meta.error());

  header out = *h;
  if (box->Present) {
    out.MinLonE7 = e7(box->West);
    out.MinLatE7 = e7(box->South);
    out.MaxLonE7 = e7(box->East);
    out.MaxLatE7 = e7(box->North);
    out.CenterLonE7 = e7((box->West + box->East) / 2);
    out.CenterLatE7 = e7((box->South + box->North) / 2);
  }
  out.MinZoom = 0;
  out.MaxZoom = z;
  if (out.CenterZoom > z) out.CenterZoom = z;
  auto bytes = buildArchive(*tiles, *meta, src, h->TileDataOffset, out, progress);
  if (!bytes) return Fail(bytes.error());
  sums.finish();
  return checkSHA(std::move(*bytes), sha256, src);
}

Result<bbox> parseBBox(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return bbox{};
  auto parts = base::Split(text, ",");
  if (parts.size() != 4) return Fail(ErrBBoxShape);
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    auto n = parseNumber(base::TrimSpace(parts[i]));
    if (!n) return Fail(Wrap(n.error(), "maps: bbox"));
    v[i] = *n;
  }
  // A box whose west lies east of its east would select tiles on neither side of the
  // antimeridian, only the world tile, and say nothing; the boxes are refused.
  if (!(v[0] < v[2]) || !(v[1] < v[3])) {
    return Fail(Errorf("maps: bbox %q needs west below east and south below north; a box across the 180th "
                       "meridian needs two packs, one on each side",
                       text));
  }
  return bbox{true, v[0], v[1], v[2], v[3]};
}

bool tileInBBox(uint64_t id, double west, double south, double east, double north) {
  auto [z, x, y] = idToZxy(id);
  auto t = tileBounds(z, x, y);
  return east > t.West && west < t.East && north > t.South && south < t.North;
}

}  // namespace zar::maps
