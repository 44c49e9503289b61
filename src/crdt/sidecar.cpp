#include "crdt/sidecar.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "files/index/tree.h"

namespace zar::crdt {

namespace {

// A saved document is read whole; larger ones are refused rather than exhausting memory.
constexpr size_t kBlobLimit = size_t{1} << 30;
constexpr size_t kSmallFileLimit = 64 << 10;

Result<std::string> keyPath(std::string_view root, std::string_view key, std::string_view suffix) {
  std::string rel = ZAR_TRY(cleanRel(key));
  return base::Join(Dir(root), rel + std::string(suffix));
}

// Whether a regular file (or anything else) is at path; false for nothing there.
Result<bool> present(const std::string& path) {
  auto info = base::Lstat(path);
  if (info) return true;
  if (info.error().Is(base::ErrNotExist)) return false;
  return Fail(info.error());
}

Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

Status moveOrCopy(const std::string& from, const std::string& to, bool move) {
  if (move) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(base::OsErr("rename", from, errno));
    return {};
  }
  return files::CopyContext(base::Context::Background(), from, to);
}

}  // namespace

std::string Dir(std::string_view root) { return base::Join(root, ".zevarizov", "crdt"); }

std::string ActorPath(std::string_view root) { return base::Join(Dir(root), "actor"); }

Result<std::string> cleanRel(std::string_view key) {
  std::string rel = files::MustSlash(key);
  if (rel.empty() || rel == "." || base::HasPrefix(rel, "../") || rel.find("/../") != std::string::npos ||
      rel.find('\0') != std::string::npos) {
    return Fail(ErrNotProjectRelative);
  }
  return rel;
}

Result<std::string> BlobPath(std::string_view root, std::string_view key) { return keyPath(root, key, ".am"); }

Result<std::string> StampPath(std::string_view root, std::string_view key) { return keyPath(root, key, ".stamp"); }

bool isHex(std::string_view s) {
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

Result<std::string> EnsureActor(std::string_view root) {
  const std::string path = ActorPath(root);
  auto text = base::ReadFileLimited(path, kSmallFileLimit);
  if (!text && !text.error().Is(base::ErrNotExist)) return Fail(text.error());
  if (text) {
    std::string id(base::TrimSpace(*text));
    if (id.size() >= 32 && isHex(id)) return id;
  }
  std::string id = ZAR_TRY(base::RandomHex(32));
  ZAR_CHECK(base::MkdirAll(Dir(root), 0755));
  ZAR_CHECK(base::WriteFileAtomic(path, id + "\n", 0644));
  return id;
}

Result<std::string> ReadBlob(std::string_view root, std::string_view key) {
  std::string path = ZAR_TRY(BlobPath(root, key));
  auto bytes = base::ReadFileLimited(path, kBlobLimit);
  if (!bytes && bytes.error().Is(base::ErrNotExist)) return Fail(ErrNoSidecar);
  return bytes;
}

Status WriteBlob(std::string_view root, std::string_view key, std::string_view bytes, const Stamp& stamp) {
  std::string blob = ZAR_TRY(BlobPath(root, key));
  std::string stamp_path = ZAR_TRY(StampPath(root, key));
  ZAR_CHECK(base::MkdirAll(base::Dir(blob), 0755));
  ZAR_CHECK(base::WriteFileAtomic(blob, bytes, 0644));
  Stamp utc{stamp.Size, base::Time::FromUnixNano(stamp.Modified.UnixNano())};
  std::string text = ZAR_TRY(json::Encode(utc));
  return base::WriteFileAtomic(stamp_path, text, 0644);
}

Result<Stamp> ReadStamp(std::string_view root, std::string_view key) {
  std::string path = ZAR_TRY(StampPath(root, key));
  auto text = base::ReadFileLimited(path, kSmallFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return Stamp{};
    return Fail(text.error());
  }
  Stamp s;
  ZAR_CHECK(json::Decode(*text, s));
  return s;
}

Stamp FileStamp(const base::FileInfo& info) { return Stamp{info.size, base::Time::FromUnixNano(info.mtime_ns)}; }

bool Stale(const Stamp& stamp, const base::FileInfo& info) {
  if (stamp.IsZero()) return true;
  if (info.size != stamp.Size) return true;
  return base::Time::FromUnixNano(info.mtime_ns) != stamp.Modified;
}

Status rewriteOne(std::string_view root, std::string_view from, std::string_view to, bool move) {
  std::string src = ZAR_TRY(BlobPath(root, from));
  std::string dst = ZAR_TRY(BlobPath(root, to));
  std::string src_stamp = ZAR_TRY(StampPath(root, from));
  std::string dst_stamp = ZAR_TRY(StampPath(root, to));
  bool has_src = ZAR_TRY(present(src));
  bool has_dst = ZAR_TRY(present(dst));
  if (has_dst) {
    // The move or copy already refused an existing destination file, so whatever sits
    // under the destination key was left by a note that is gone (trashed): it must not
    // become the history of the note that arrives now.
    ZAR_CHECK(removeIfThere(dst));
    ZAR_CHECK(removeIfThere(dst_stamp));
  }
  if (!has_src) return {};
  ZAR_CHECK(base::MkdirAll(base::Dir(dst), 0755));
  ZAR_CHECK(moveOrCopy(src, dst, move));
  bool has_stamp = ZAR_TRY(present(src_stamp));
  if (!has_stamp) {
    // A stamp of an earlier note would describe the wrong file.
    return removeIfThere(dst_stamp);
  }
  if (!move) ZAR_CHECK(removeIfThere(dst_stamp));
  return moveOrCopy(src_stamp, dst_stamp, move);
}

namespace {

// The keys of every sidecar at or below the folder key, in walk order.
Result<std::vector<std::string>> keysUnder(std::string_view root, const std::string& key) {
  std::vector<std::string> keys;
  const std::string dir = Dir(root);
  if (!base::Exists(dir)) return keys;
  std::optional<Error> failed;
  base::Walk(dir, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) {
      failed = *err;
      return base::WalkAction::Stop;
    }
    if (entry.IsDir() || !base::HasSuffix(entry.name, ".am")) return base::WalkAction::Continue;
    auto rel = base::Rel(dir, path);
    if (!rel) {
      failed = rel.error();
      return base::WalkAction::Stop;
    }
    std::string k = base::ToSlash(*rel);
    k.resize(k.size() - 3);
    if (k == key || base::HasPrefix(k, key + "/")) keys.push_back(std::move(k));
    return base::WalkAction::Continue;
  });
  if (failed) return Fail(*failed);
  return keys;
}

}  // namespace

Status RewritePaths(std::string_view root, std::string_view from, std::string_view to, bool is_dir, bool move) {
  std::string src = files::MustSlash(from);
  std::string dst = files::MustSlash(to);
  if (src.empty() || src == dst) return {};
  ZAR_CHECK(BlobPath(root, src));
  if (!is_dir) return rewriteOne(root, src, dst, move);
  std::vector<std::string> keys = ZAR_TRY(keysUnder(root, src));
  for (const std::string& k : keys) {
    std::string target = k == src ? dst : base::Clean(dst + "/" + k.substr(src.size() + 1));
    ZAR_CHECK(rewriteOne(root, k, target, move));
  }
  if (keys.empty()) {
    std::string blob = ZAR_TRY(BlobPath(root, src));
    if (ZAR_TRY(present(blob))) return rewriteOne(root, src, dst, move);
  }
  return {};
}

Status RemoveSidecars(std::string_view root, std::string_view key, bool is_dir) {
  std::string rel = ZAR_TRY(cleanRel(key));
  std::vector<std::string> keys{rel};
  if (is_dir) keys = ZAR_TRY(keysUnder(root, rel));
  for (const std::string& k : keys) {
    ZAR_CHECK(removeIfThere(ZAR_TRY(BlobPath(root, k))));
    ZAR_CHECK(removeIfThere(ZAR_TRY(StampPath(root, k))));
  }
  return {};
}

}  // namespace zar::crdt
