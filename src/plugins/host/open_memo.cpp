#include "plugins/host/open_memo.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/filefacts.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/archives.h"

namespace zar::plugins {

namespace {

// Far above one line per stored archive of a project; a larger file is no memo.
constexpr size_t kMaxMemoBytes = size_t{1} << 20;
// Archives are at most 32 releases of 256 plugins; past that the memo starts again.
constexpr size_t kMaxDigestLines = 8192;

std::string cacheDir(std::string_view root) { return base::Join(root, ".zevarizov", "cache"); }

void writeMemo(const std::string& path, std::string_view text) {
  if (!base::MkdirAll(base::Dir(path), 0755)) return;
  (void)base::WriteFileAtomic(path, text, 0600);
}

// Without a build id a changed program could not be told from this one, and schemas read
// from a development tree may change under the same build.
bool checksKeepable() {
  if (base::ProgramBuildID().empty()) return false;
  auto tree = plugincontract::schema::SourceRoot();
  return tree && tree->empty();
}

std::string registryLine(std::string_view text) { return base::ProgramBuildID() + " " + base::Sha256Hex(text) + "\n"; }

// One kept digest: "<digest>\t<facts>\t<path>".
struct digestLine {
  std::string_view digest, facts, path;
};

bool parseLine(std::string_view line, digestLine& out) {
  const size_t a = line.find('\t');
  if (a == std::string_view::npos) return false;
  const size_t b = line.find('\t', a + 1);
  if (b == std::string_view::npos) return false;
  out = {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  return out.digest.starts_with("sha256:") && !out.facts.empty() && !out.path.empty();
}

bool memoable(std::string_view path) {
  return path.find('\n') == std::string_view::npos && path.find('\t') == std::string_view::npos;
}

}  // namespace

std::string RegistryCheckMemoPath(std::string_view root) {
  return base::Join(cacheDir(root), "plugin-registry-checked");
}
std::string ArchiveDigestMemoPath(std::string_view root) { return base::Join(cacheDir(root), "plugin-archive-digests"); }

bool RegistryTextChecked(const std::string& root, std::string_view text) {
  if (!checksKeepable()) return false;
  auto kept = base::ReadFileLimited(RegistryCheckMemoPath(root), 4096);
  return kept && *kept == registryLine(text);
}

void KeepRegistryTextChecked(const std::string& root, std::string_view text) {
  if (!checksKeepable()) return;
  const std::string line = registryLine(text);
  const std::string path = RegistryCheckMemoPath(root);
  if (auto kept = base::ReadFileLimited(path, 4096); kept && *kept == line) return;
  writeMemo(path, line);
}

Result<std::string> StoredArchiveDigest(const std::string& root, const std::string& path) {
  const int64_t since = base::FsClockNow();
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || !memoable(path)) {
    return archiveSHA256(path);
  }
  const std::string facts = base::FactsOf(before, false);
  const std::string memo_path = ArchiveDigestMemoPath(root);
  auto memo = base::ReadFileLimited(memo_path, kMaxMemoBytes);
  std::string text = memo ? std::move(*memo) : std::string();
  std::vector<std::string_view> others;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a torn last line is no memo
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    digestLine d;
    if (!parseLine(line, d)) continue;
    if (d.path == path) {
      if (d.facts == facts) return std::string(d.digest);
      continue;
    }
    others.push_back(line);
  }
  Result<std::string> digest = archiveSHA256(path);
  if (!digest) return digest;
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || base::FactsOf(after, false) != facts ||
      !base::SettledBefore(after, since) || base::LocalDevice(base::Dir(path)) != after.st_dev) {
    return digest;
  }
  if (others.size() >= kMaxDigestLines) others.clear();
  std::string out;
  for (std::string_view line : others) out.append(line).append("\n");
  out.append(*digest).append("\t").append(facts).append("\t").append(path).append("\n");
  writeMemo(memo_path, out);
  return digest;
}

}  // namespace zar::plugins
