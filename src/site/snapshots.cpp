#include "site/snapshots.h"

#include <algorithm>
#include <cstdio>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::site {
namespace {

constexpr std::string_view kSnapsDir = ".zevarizov/site-snaps";
constexpr std::string_view kExt = ".sitetree";
// Snapshots of one second beyond this many are refused rather than searched for a name.
constexpr int kMaxSequence = 9999;
// The bound of the tree reader, which refuses larger trees anyway.
constexpr size_t kTreeReadLimit = size_t{4} << 20;

struct snapStamp {
  base::Time at;
  int seq = 1;  // 1 for a plain stamp, N for "-N"
};

std::optional<snapStamp> parseStamp(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.size() < 16) return std::nullopt;
  std::string_view stamp = s.substr(0, 16);
  std::string_view rest = s.substr(16);
  for (size_t i = 0; i < 16; ++i) {
    char c = stamp[i];
    bool want_digit = i != 8 && i != 15;
    if (want_digit ? (c < '0' || c > '9') : (c != (i == 8 ? 'T' : 'Z'))) return std::nullopt;
  }
  snapStamp out;
  if (!rest.empty()) {
    // "-N", N from 2 without leading zeros: every sequence has one spelling.
    if (rest.size() < 2 || rest.size() > 5 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
    int n = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < 2) return std::nullopt;
    out.seq = n;
  }
  std::string rfc = std::string(stamp.substr(0, 4)) + "-" + std::string(stamp.substr(4, 2)) + "-" +
                    std::string(stamp.substr(6, 2)) + "T" + std::string(stamp.substr(9, 2)) + ":" +
                    std::string(stamp.substr(11, 2)) + ":" + std::string(stamp.substr(13, 2)) + "Z";
  auto t = base::ParseRfc3339(rfc);
  if (!t) return std::nullopt;
  out.at = *t;
  return out;
}

std::string formatStamp(base::Time t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(t.Year()), t.Month(), t.Day(),
                t.Hour(), t.Minute(), t.Second());
  return buf;
}

std::string relPath(std::string_view tree, std::string_view name) {
  return std::string(kSnapsDir) + "/" + snapTreeKey(tree) + "/" + std::string(name);
}

bool newerFirst(const Snapshot& a, const Snapshot& b) {
  if (a.WrittenAt != b.WrittenAt) return a.WrittenAt > b.WrittenAt;
  return parseStamp(a.ID)->seq > parseStamp(b.ID)->seq;
}

}  // namespace

std::string snapTreeKey(std::string_view tree) {
  std::string t = files::MustSlash(tree);
  std::string out;
  if (t.find("__") == std::string::npos) {
    for (char c : t) {
      if (c == '/' || c == '\\') {
        out += "__";
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  // "_u" and "__" are the only two-letter codes starting with "_", so the escaped form
  // reads back one way; the final "~" keeps it apart from every plain key of a tree,
  // which ends in its ".sitetree".
  for (char c : t) {
    if (c == '_') {
      out += "_u";
    } else if (c == '/' || c == '\\') {
      out += "__";
    } else {
      out.push_back(c);
    }
  }
  return out + "~";
}

std::string snapRoot(std::string_view root, std::string_view tree) {
  return base::Join(std::string(root), std::string(kSnapsDir), snapTreeKey(tree));
}

std::optional<base::Time> parseSnapID(std::string_view text) {
  auto s = parseStamp(text);
  if (!s) return std::nullopt;
  return s->at;
}

Result<Snapshot> WriteSnapshot(std::string_view root, std::string_view tree_path, base::Time at) {
  std::string tree = files::MustSlash(tree_path);
  if (!files::IsSiteTree(tree)) return Fail(files::ErrNotSiteTree);
  std::string abs = files::AbsFromRel(root, tree);
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  std::string bytes = ZAR_TRY(base::ReadFileLimited(abs, kTreeReadLimit));
  if (auto parsed = files::ParseSiteTree(bytes); !parsed) return Fail(parsed.error());
  if (at.IsZero()) at = base::Time::Now();
  std::string dir = snapRoot(root, tree);
  ZAR_CHECK(base::MkdirAll(dir, 0755));

  // Written whole under a private name first, then moved to the first free stamp: a
  // reader never sees half a snapshot and a snapshot of the same second never replaces one.
  std::string suffix = ZAR_TRY(base::RandomHex(16));
  std::string tmp = base::Join(dir, ".write-" + suffix + ".tmp");
  ZAR_CHECK(base::WriteFileAtomic(tmp, bytes, 0644));
  const std::string stamp = formatStamp(at);
  for (int seq = 1; seq <= kMaxSequence; ++seq) {
    std::string id = seq == 1 ? stamp : stamp + "-" + std::to_string(seq);
    std::string name = id + std::string(kExt);
    Status moved = base::RenameNoReplace(tmp, base::Join(dir, name));
    if (moved) return Snapshot{id, tree, at, relPath(tree, name)};
    if (!moved.error().Is(base::ErrExist)) {
      (void)::remove(tmp.c_str());
      return Fail(moved.error());
    }
  }
  (void)::remove(tmp.c_str());
  return Fail(Errorf("site: too many snapshots of %s at %s", tree, stamp));
}

Result<std::vector<Snapshot>> ListSnapshots(std::string_view root, std::string_view tree_path) {
  std::string tree = files::MustSlash(tree_path);
  std::vector<Snapshot> out;
  // No tree has no folder: the snapshot root itself is never listed.
  if (tree.empty()) return out;
  auto entries = base::ReadDir(snapRoot(root, tree));
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir()) continue;
    std::string lower = base::ToLowerAscii(e.name);
    if (!base::HasSuffix(lower, kExt)) continue;
    std::string id = e.name;
    if (base::HasSuffix(id, kExt)) id.resize(id.size() - kExt.size());
    auto at = parseSnapID(id);
    if (!at) continue;
    out.push_back(Snapshot{id, tree, *at, relPath(tree, e.name)});
  }
  std::sort(out.begin(), out.end(), newerFirst);
  return out;
}

Result<std::pair<Snapshot, files::SiteTree>> ReadSnapshot(std::string_view root, std::string_view tree_path,
                                                          std::string_view id_text) {
  std::string tree = files::MustSlash(tree_path);
  std::string id(base::TrimUnicodeSpace(id_text));
  auto at = parseSnapID(id);
  if (!at) return Fail(files::ErrNotFound);
  std::string name = id + std::string(kExt);
  std::string abs = base::Join(snapRoot(root, tree), name);
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  auto bytes = base::ReadFileLimited(abs, kTreeReadLimit);
  if (!bytes) {
    if (bytes.error().Is(base::ErrNotExist)) return Fail(files::ErrNotFound);
    return Fail(bytes.error());
  }
  files::SiteTree parsed = ZAR_TRY(files::ParseSiteTree(*bytes));
  return std::pair{Snapshot{id, tree, *at, relPath(tree, name)}, std::move(parsed)};
}

std::optional<Snapshot> LatestSnapshotAt(std::string_view root, std::string_view tree, base::Time at) {
  auto list = ListSnapshots(root, tree);
  if (!list) return std::nullopt;
  for (const Snapshot& s : *list) {
    if (s.WrittenAt <= at) return s;
  }
  return std::nullopt;
}

}  // namespace zar::site
