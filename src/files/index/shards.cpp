#include "files/index/shards.h"

#include <unistd.h>

#include <climits>
#include <optional>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::files {
namespace {

bool validShardKey(std::string_view k) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (k.empty() || k.size() > 32 || !lower_or_digit(k[0])) return false;
  for (char c : k.substr(1))
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

// The path made absolute against the working folder and cleaned.
std::optional<std::string> absolute(std::string_view p) {
  if (base::IsAbs(p)) return base::Clean(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::nullopt;
  return base::Join(buf, p);
}

}  // namespace

Result<std::string> VolumeShardPath(std::string_view project, std::string_view key) {
  std::string_view k = base::TrimUnicodeSpace(key);
  if (!validShardKey(k)) return Fail(Errorf("files: invalid volume shard key %q", k));
  return base::Join(project, ".zevarizov", "volumes", k, "index.sqlite");
}

bool IsCompileTemp(std::string_view path) {
  for (const std::string& seg : base::Split(MustSlash(path), "/")) {
    if (seg.empty() || seg[0] != '.') continue;
    if (seg.find(".zar-stage-") != std::string::npos || seg.find(".zar-backup-") != std::string::npos) return true;
  }
  return false;
}

bool UnderCompileOut(std::string_view project, std::string_view rel) {
  std::string q = MustSlash(rel);
  if (q.empty()) return false;
  std::string joined = AbsFromRel(project, q);
  if (!WithinVolume(project, joined)) return false;
  auto st = base::Stat(joined);
  std::string cur = st && st->IsDir() ? joined : base::Dir(joined);
  auto abs_project = absolute(project);
  if (!abs_project) return false;
  for (;;) {
    if (base::Stat(base::Join(cur, kCompileStamp))) return true;
    auto abs_cur = absolute(cur);
    if (!abs_cur) return false;
    if (*abs_cur == *abs_project) return false;
    std::string parent = base::Dir(*abs_cur);
    if (parent == *abs_cur) return false;
    cur = std::move(parent);
  }
}

}  // namespace zar::files
