#include "plugins/host/open_memo.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
constexpr size_t kMaxMemoLines = 8192;

std::string cacheDir(std::string_view root) { return base::Join(root, ".zevarizov", "cache"); }

void writeMemoFile(const std::string& path, std::string_view text) {
  if (!base::MkdirAll(base::Dir(path), 0755)) return;
  (void)base::WriteFileAtomic(path, text, 0600);
}

struct memoBatches {
  std::mutex mu;
  int depth = 0;
  std::map<std::string, std::string> pending;
};

memoBatches& batches() {
  static memoBatches* b = new memoBatches;
  return *b;
}

void writeMemo(const std::string& path, std::string_view text) {
  memoBatches& b = batches();
  {
    std::lock_guard lock(b.mu);
    if (b.depth > 0) {
      b.pending[path] = std::string(text);
      return;
    }
  }
  writeMemoFile(path, text);
}

Result<std::string> readMemo(const std::string& path, size_t limit) {
  {
    memoBatches& b = batches();
    std::lock_guard lock(b.mu);
    if (auto it = b.pending.find(path); it != b.pending.end()) {
      if (it->second.size() > limit) return Fail(Errorf("%s is larger than %d bytes", path, limit));
      return it->second;
    }
  }
  return base::ReadFileLimited(path, limit);
}

// Without a build id a changed program could not be told from this one, and schemas read
// from a development tree may change under the same build.
bool checksKeepable() {
  if (base::ProgramBuildID().empty()) return false;
  auto tree = plugincontract::schema::SourceRoot();
  return tree && tree->empty();
}

std::string registryLine(std::string_view text) { return base::ProgramBuildID() + " " + base::Sha256Hex(text) + "\n"; }

struct keptLine {
  std::string_view value, facts, path;
};

bool parseLine(std::string_view line, keptLine& out) {
  const size_t a = line.find('\t');
  if (a == std::string_view::npos) return false;
  const size_t b = line.find('\t', a + 1);
  if (b == std::string_view::npos) return false;
  out = {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  return !out.value.empty() && !out.facts.empty() && !out.path.empty();
}

bool memoable(std::string_view path) {
  return path.find('\n') == std::string_view::npos && path.find('\t') == std::string_view::npos;
}

}  // namespace

MemoBatch::MemoBatch() {
  memoBatches& b = batches();
  std::lock_guard lock(b.mu);
  b.depth++;
}

MemoBatch::~MemoBatch() {
  memoBatches& b = batches();
  std::map<std::string, std::string> out;
  {
    std::lock_guard lock(b.mu);
    if (--b.depth > 0) return;
    out.swap(b.pending);
  }
  for (const auto& [path, text] : out) writeMemoFile(path, text);
}

std::string RegistryCheckMemoPath(std::string_view root) {
  return base::Join(cacheDir(root), "plugin-registry-checked");
}
std::string ArchiveDigestMemoPath(std::string_view root) { return base::Join(cacheDir(root), "plugin-archive-digests"); }

bool RegistryTextChecked(const std::string& root, std::string_view text) {
  if (!checksKeepable()) return false;
  auto kept = readMemo(RegistryCheckMemoPath(root), 4096);
  return kept && *kept == registryLine(text);
}

void KeepRegistryTextChecked(const std::string& root, std::string_view text) {
  if (!checksKeepable()) return;
  const std::string line = registryLine(text);
  const std::string path = RegistryCheckMemoPath(root);
  if (auto kept = readMemo(path, 4096); kept && *kept == line) return;
  writeMemo(path, line);
}

namespace {

// Values kept per file in one memo file, a line "<value>\t<facts>\t<path>" each; a value
// holds no tab or newline.
std::optional<std::string> keptFor(const std::string& memo_path, const std::string& path, const std::string& facts,
                                   std::vector<std::string>* others) {
  auto memo = readMemo(memo_path, kMaxMemoBytes);
  if (!memo) return std::nullopt;
  std::string_view rest = *memo;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a torn last line is no memo
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    keptLine d;
    if (!parseLine(line, d)) continue;
    if (d.path == path) {
      if (d.facts == facts) return std::string(d.value);
      continue;
    }
    if (others) others->emplace_back(line);
  }
  return std::nullopt;
}

// Reads the value of the regular file at path through read, from the memo while the
// file's facts are as kept; a value read anew is kept when the file did not change
// meanwhile and its facts are settled. salt joins the facts for values that depend on
// more than the bytes.
template <class Read>
Result<std::string> rememberedFor(const std::string& memo_path, const std::string& path, std::string_view salt,
                                  Read read) {
  const int64_t since = base::FsClockNow();
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || !memoable(path)) return read();
  const std::string facts = std::string(salt) + base::FactsOf(before, false);
  std::vector<std::string> others;
  if (auto kept = keptFor(memo_path, path, facts, &others)) return std::move(*kept);
  Result<std::string> value = read();
  if (!value || !memoable(*value) || value->empty()) return value;
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || std::string(salt) + base::FactsOf(after, false) != facts ||
      !base::SettledBefore(after, since) || base::LocalDevice(base::Dir(path)) != after.st_dev) {
    return value;
  }
  if (others.size() >= kMaxMemoLines) others.clear();
  std::string out;
  for (const std::string& line : others) out.append(line).append("\n");
  out.append(*value).append("\t").append(facts).append("\t").append(path).append("\n");
  writeMemo(memo_path, out);
  return value;
}

// The identity's three texts as one value: each escaped, then joined by the unit separator.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\x1f': out += "\\u"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> unescapedParts(std::string_view value) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); i++) {
    const char c = value[i];
    if (c == '\x1f') {
      parts.emplace_back();
    } else if (c != '\\') {
      parts.back() += c;
    } else if (++i < value.size()) {
      switch (value[i]) {
        case '\\': parts.back() += '\\'; break;
        case 't': parts.back() += '\t'; break;
        case 'n': parts.back() += '\n'; break;
        case 'u': parts.back() += '\x1f'; break;
        default: return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return parts;
}

}  // namespace

Result<std::string> StoredArchiveDigest(const std::string& root, const std::string& path) {
  return rememberedFor(ArchiveDigestMemoPath(root), path, "", [&] { return archiveSHA256(path); });
}

Result<ArchiveIdentity> StoredArchiveIdentity(const std::string& root, const std::string& path,
                                              const std::function<Result<ArchiveIdentity>()>& read) {
  // What a manifest's texts decode to is this build's reading of them.
  if (base::ProgramBuildID().empty()) return read();
  const std::string salt = base::ProgramBuildID() + " ";
  std::optional<ArchiveIdentity> fresh;
  auto value = rememberedFor(base::Join(cacheDir(root), "plugin-archive-identities"), path, salt,
                             [&]() -> Result<std::string> {
                               ArchiveIdentity id = ZAR_TRY(read());
                               fresh = id;
                               // A value is never empty: an identity of three empty texts
                               // still has its two separators.
                               return escaped(id.Name) + "\x1f" + escaped(id.Tagline) + "\x1f" +
                                      escaped(id.PublisherName);
                             });
  if (!value) return Fail(value.error());
  if (fresh) return std::move(*fresh);
  auto parts = unescapedParts(*value);
  if (!parts || parts->size() != 3) return read();
  return ArchiveIdentity{std::move((*parts)[0]), std::move((*parts)[1]), std::move((*parts)[2])};
}

}  // namespace zar::plugins
