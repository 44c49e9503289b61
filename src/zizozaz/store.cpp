#include "zizozaz/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"

namespace zar::zizozaz {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kMinScheduleInterval = 5min;
constexpr base::Duration kMaxScheduleInterval = 720h;
// How much of an existing snapshot is read to recognise its head: far more than the
// longest head (a 200-character name escaped) takes.
constexpr size_t kHeadBytes = 16 << 10;

const Sentinel ErrFileTooLarge{"file exceeds size limit"};
const Sentinel ErrNotRegular{"path is not a regular project file"};

bool endsWithGz(std::string_view path) { return path.ends_with(".gz"); }

std::string foreignFile(std::string_view path) {
  return Sprintf("output path %q holds a file this collection did not write", path);
}

// The messages of a folder walk: writes and reads word their refusals apart.
struct WalkWords {
  const char* symlink;
  const char* not_dir;
  const char* escapes;
};
constexpr WalkWords kWriteWords{"output directory %q is a symlink", "output parent %q is not a directory",
                                "output parent escapes project root"};
constexpr WalkWords kReadWords{"path component %q is a symlink", "path component %q is not a directory",
                               "path escapes project root"};

// The absolute root with every link resolved.
Result<std::string> resolveRoot(std::string_view root) {
  std::string abs = ZAR_TRY(base::Abs(root));
  return base::EvalSymlinks(abs);
}

// Opens the folder rel (clean and relative; "." for the root itself) below the resolved
// root one component at a time, never following a link, so nothing swapped in on the
// way can lead the caller elsewhere. With create, missing folders are made (0755).
Result<base::Fd> openFolder(const std::string& root, std::string_view rel, bool create, const WalkWords& words) {
  base::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(base::OsErr("open", root, errno));
  if (rel == "." || rel.empty()) return dir;
  std::string abs = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return Fail(words.escapes);
    abs += "/" + name;
    struct stat st;
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !create) return Fail(base::OsErr("lstat", abs, err));
      // Someone else making it in the meantime is fine.
      if (::mkdirat(dir.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(base::OsErr("mkdir", abs, errno));
      }
      if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(base::OsErr("lstat", abs, errno));
      }
    }
    if (S_ISLNK(st.st_mode)) return Fail(Errorf(words.symlink, abs));
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf(words.not_dir, abs));
    base::Fd next(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      if (err == ELOOP) return Fail(Errorf(words.symlink, abs));
      if (err == ENOTDIR) return Fail(Errorf(words.not_dir, abs));
      return Fail(base::OsErr("open", abs, err));
    }
    dir = std::move(next);
  }
  return dir;
}

// The folder of target (absolute, below root) relative to root, or the walk's refusal.
Result<std::string> folderBelow(const std::string& root, std::string_view folder, const WalkWords& words) {
  if (!within(root, folder)) return Fail(words.escapes);
  return base::Rel(root, folder);
}

// Up to limit + 1 bytes of an open file.
Result<std::string> readUpTo(int fd, size_t limit, const std::string& path) {
  std::string out;
  size_t want = limit + 1;
  out.resize(std::min<size_t>(want, 64 << 10));
  size_t have = 0;
  while (have < want) {
    if (have == out.size()) out.resize(std::min(want, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

// Opens the regular file name of the open folder for reading, never through a link and
// never blocking on a pipe or device.
Result<base::Fd> openRegular(int dirfd, const std::string& name, const std::string& abs, struct stat& st) {
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(base::OsErr("lstat", abs, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegular);
  base::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Fail(ErrNotRegular);
    return Fail(base::OsErr("open", abs, errno));
  }
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", abs, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegular);
  return fd;
}

// Inflates gzip members one after another. With prefix_only the first cap bytes are
// enough and a stream cut short is no error (the start of a file is being looked at).
Result<std::string> inflateMembers(std::string_view data, size_t cap, bool prefix_only) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start the decompressor");
  std::string out;
  std::string chunk(64 << 10, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  Status result;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int ret = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (out.size() > cap) {
      if (prefix_only) {
        out.resize(cap);
      } else {
        result = Fail("decompressed change log exceeds size cap");
      }
      break;
    }
    if (ret == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // The next member continues the same text.
      inflateReset(&zs);
      continue;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
      if (!prefix_only) result = Fail("gzip: unexpected end of compressed data");
      break;
    }
    result = Fail(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid compressed data"));
    break;
  }
  inflateEnd(&zs);
  if (!result) return Fail(result.error());
  return out;
}

// Reads one JSON string token at s[i], moving i past it.
bool skipString(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      ++i;
      return true;
    } else if (static_cast<unsigned char>(s[i]) < 0x20) {
      return false;
    }
  }
  return false;
}

bool skipLiteral(std::string_view s, size_t& i, std::string_view lit) {
  if (s.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

// Whether text begins as a snapshot does: the five head members in their order.
bool isSnapshotHead(std::string_view s) {
  size_t i = 0;
  if (!skipLiteral(s, i, "{\"collection\":") || !skipString(s, i)) return false;
  if (!skipLiteral(s, i, ",\"sourceId\":") || !skipString(s, i)) return false;
  if (!skipLiteral(s, i, ",\"fetchedAt\":") || !skipString(s, i)) return false;
  if (!skipLiteral(s, i, ",\"httpStatus\":")) return false;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  return skipLiteral(s, i, ",\"responseSha256\":") && skipString(s, i);
}

// Whether line is a change as AppendChangeLog writes one.
bool isChangeLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->IsObject()) return false;
  const json::Value* source = v->Get("sourceId");
  const json::Value* kind = v->Get("kind");
  const json::Value* record = v->Get("record");
  const json::Value* at = v->Get("at");
  if (!source || !source->IsString() || !kind || !at || !at->IsString() || !record || !record->IsObject()) {
    return false;
  }
  const json::Value* id = record->Get("id");
  const std::string& k = kind->AsString();
  return id && id->IsString() && (k == "added" || k == "changed" || k == "removed");
}

// The write behind WriteProjectFile. With own_snapshot an existing target is replaced
// only when it begins with a snapshot head.
Status writeFile(std::string_view root, std::string_view path, const std::vector<std::string>& protected_paths,
                 std::string_view data, bool own_snapshot) {
  const std::string clean = ZAR_TRY(cleanProjectPath(path));
  for (const std::string& p : protected_paths) {
    if (p.empty()) continue;
    const std::string other = ZAR_TRY(cleanProjectPath(p));
    if (base::HasPathPrefix(clean, other) || base::HasPathPrefix(other, clean)) {
      return Fail(Errorf("output path %q overlaps protected path %q", clean, other));
    }
  }
  auto resolved = resolveRoot(root);
  if (!resolved) return Fail(Errorf("project root: %w", resolved.error()));
  const std::string target = base::Join(*resolved, clean);
  if (!within(*resolved, target)) return Fail("output path escapes project root");
  const std::string folder = base::Dir(target);
  const std::string rel = ZAR_TRY(folderBelow(*resolved, folder, kWriteWords));
  base::Fd dir = ZAR_TRY(openFolder(*resolved, rel, true, kWriteWords));
  const std::string name = base::Base(target);
  struct stat st;
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(Errorf("output path %q is a symlink", clean));
    if (own_snapshot) {
      struct stat opened;
      auto fd = openRegular(dir.Get(), name, target, opened);
      if (!fd) {
        if (fd.error().Is(ErrNotRegular)) return Fail(foreignFile(clean));
        return Fail(fd.error());
      }
      std::string head = ZAR_TRY(readUpTo(fd->Get(), endsWithGz(clean) ? (64 << 10) : kHeadBytes, target));
      if (endsWithGz(clean)) {
        auto plain = inflateMembers(head, kHeadBytes, true);
        head = plain ? std::move(*plain) : std::string();
      }
      if (!isSnapshotHead(head)) return Fail(foreignFile(clean));
    }
  } else if (errno != ENOENT) {
    return Fail(base::OsErr("lstat", target, errno));
  }
  return base::WriteFileAtomicAt(dir.Get(), name, data, 0644, ".zizozaz-");
}

// The beginning of a text up to its first line feed.
std::string_view firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

}  // namespace

bool validCollectionID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-' || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::pair<std::vector<Change>, std::map<std::string, std::string>> Compare(
    std::string_view source_id, const std::map<std::string, std::string>& previous,
    const std::vector<Record>& records, const base::Time& at) {
  const std::string stamp = base::FormatRfc3339Nano(at);
  std::vector<Change> changes;
  std::map<std::string, std::string> current;
  auto change = [&](const char* kind, Record r) {
    changes.push_back(Change{std::string(source_id), kind, std::move(r), stamp});
  };
  for (const Record& r : records) {
    current[r.ID] = r.Digest;
    auto it = previous.find(r.ID);
    if (it == previous.end()) {
      change("added", r);
    } else if (it->second != r.Digest) {
      change("changed", r);
    }
  }
  for (const auto& [id, digest] : previous) {
    if (current.contains(id)) continue;
    Record gone;
    gone.ID = id;
    gone.Digest = digest;
    change("removed", std::move(gone));
  }
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Record.ID < b.Record.ID;
  });
  return {std::move(changes), std::move(current)};
}

Result<std::string> EncodeSnapshot(std::string_view collection, std::string_view source_id,
                                   std::string_view fetched_at, int http_status, std::string_view response_sha256,
                                   const Source& source, const std::vector<Record>& records) {
  const json::EncodeOptions raw{.escape_html = false};
  SnapshotMeta meta{std::string(collection), std::string(source_id), std::string(fetched_at), http_status,
                    std::string(response_sha256)};
  std::string text = ZAR_TRY(json::Encode(meta, raw));
  auto add = [&](const Record& r) -> Status {
    text += ZAR_TRY(json::Encode(r, raw));
    // Stop as soon as the bound is passed rather than after building all of it.
    if (text.size() > kMaxSnapshotBytes + 2) return Fail("too large");
    return {};
  };
  bool too_large = false;
  if (source.Output.Format == "json") {
    text.pop_back();  // the head's closing brace; data follows inside the same object
    if (records.empty() && source.Type != "html") {
      text += ",\"data\":null";
    } else {
      text += ",\"data\":[";
      for (size_t i = 0; i < records.size() && !too_large; ++i) {
        if (i > 0) text.push_back(',');
        too_large = !add(records[i]);
      }
      text.push_back(']');
    }
    text += "}\n";
  } else {
    text.push_back('\n');
    for (size_t i = 0; i < records.size() && !too_large; ++i) {
      too_large = !add(records[i]);
      text.push_back('\n');
    }
  }
  if (too_large || text.size() > kMaxSnapshotBytes) {
    return Fail(Errorf(source.Output.Gzip ? "snapshot exceeds %d MiB before compression" : "snapshot exceeds %d MiB",
                       kMaxSnapshotBytes >> 20));
  }
  if (source.Output.Gzip) return gzipBytes(text);
  return text;
}

Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) return Fail("gzip: compression failed");
  return out;
}

Result<std::string> ungzipBounded(std::string_view data, size_t limit) { return inflateMembers(data, limit, false); }

std::string tailLines(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Newest first: the kept lines, each with its line feed.
  std::vector<std::string_view> kept;
  size_t total = 0;
  size_t end = text.size();
  while (end > 0) {
    size_t start = 0;
    if (end >= 2) {
      const size_t nl = text.rfind('\n', end - 2);
      start = nl == std::string_view::npos ? 0 : nl + 1;
    }
    std::string_view line = text.substr(start, end - start);
    end = start;
    // A line that can never fit is left out whole; the older ones may still fit.
    if (line.size() > limit) continue;
    if (total + line.size() > limit) break;
    total += line.size();
    kept.push_back(line);
  }
  std::string out;
  out.reserve(total);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.append(*it);
  return out;
}

Status AppendChangeLog(std::string_view root, std::string_view path, const std::vector<Change>& changes,
                       std::vector<std::string>* warnings) {
  if (path.empty() || changes.empty()) return {};
  const std::string clean = ZAR_TRY(cleanProjectPath(path));
  const bool gz = endsWithGz(clean);
  std::string text;
  auto existing = ReadProjectFile(root, clean, kMaxChangeLogBytes);
  if (existing) {
    text = gz ? ZAR_TRY(ungzipBounded(*existing, kMaxChangeLogBytes)) : std::move(*existing);
  } else if (!existing.error().Is(base::ErrNotExist)) {
    return Fail(existing.error());
  }
  if (!text.empty() && !isChangeLine(firstLine(text))) return Fail(foreignFile(clean));
  for (const Change& c : changes) {
    std::string line = ZAR_TRY(json::Encode(c));
    line.push_back('\n');
    if (line.size() > kMaxChangeLogBytes && warnings) {
      warnings->push_back(
          Sprintf("change of record %q exceeds the %d MiB change log; not logged", c.Record.ID, kMaxChangeLogBytes >> 20));
    }
    text += line;
  }
  if (text.size() > kMaxChangeLogBytes) text = tailLines(text, kMaxChangeLogBytes);
  if (gz) text = ZAR_TRY(gzipBytes(text));
  return WriteProjectFile(root, clean, {}, text);
}

Result<std::string> cleanProjectPath(std::string_view path) {
  const std::string slashed = base::ToSlash(path);
  // A drive letter with a separator is absolute where such paths exist; refused
  // everywhere so a definition means the same on every machine.
  const bool drive = slashed.size() >= 3 && std::isalpha(static_cast<unsigned char>(slashed[0])) &&
                     slashed[1] == ':' && slashed[2] == '/';
  if (slashed.empty() || slashed.front() == '/' || drive) return Fail("path must be project-relative");
  const std::string clean = base::Clean(slashed);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean != slashed) {
    return Fail("path must be normalized and remain inside the project");
  }
  return clean;
}

bool within(std::string_view base, std::string_view target) {
  auto rel = base::Rel(base, target);
  return rel && *rel != ".." && !rel->starts_with("../");
}

Status WriteProjectFile(std::string_view root, std::string_view path, const std::vector<std::string>& protected_paths,
                        std::string_view data) {
  return writeFile(root, path, protected_paths, data, false);
}

Status writeSnapshotFile(std::string_view root, std::string_view path, const std::vector<std::string>& protected_paths,
                         std::string_view data) {
  return writeFile(root, path, protected_paths, data, true);
}

Result<std::string> ReadProjectFile(std::string_view root, std::string_view path, size_t limit) {
  const std::string clean = ZAR_TRY(cleanProjectPath(path));
  const std::string resolved = ZAR_TRY(resolveRoot(root));
  const std::string target = base::Join(resolved, clean);
  if (!within(resolved, target)) return Fail("path escapes project root");
  const std::string rel = ZAR_TRY(folderBelow(resolved, base::Dir(target), kReadWords));
  base::Fd dir = ZAR_TRY(openFolder(resolved, rel, false, kReadWords));
  struct stat st;
  base::Fd fd = ZAR_TRY(openRegular(dir.Get(), base::Base(target), target, st));
  if (static_cast<uint64_t>(st.st_size) > limit) return Fail(ErrFileTooLarge);
  std::string data = ZAR_TRY(readUpTo(fd.Get(), limit, target));
  if (data.size() > limit) return Fail(ErrFileTooLarge);
  return data;
}

Status removeProjectFile(std::string_view root, std::string_view path) {
  const std::string clean = ZAR_TRY(cleanProjectPath(path));
  const std::string resolved = ZAR_TRY(resolveRoot(root));
  const std::string target = base::Join(resolved, clean);
  const std::string rel = ZAR_TRY(folderBelow(resolved, base::Dir(target), kReadWords));
  auto dir = openFolder(resolved, rel, false, kReadWords);
  if (!dir) return dir.error().Is(base::ErrNotExist) ? Status{} : Fail(dir.error());
  if (::unlinkat(dir->Get(), base::Base(target).c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(base::OsErr("remove", target, errno));
  }
  return {};
}

Status mkdirPathNoSymlinks(std::string_view root, std::string_view folder) {
  const std::string r(root);
  const std::string rel = ZAR_TRY(folderBelow(r, folder, kWriteWords));
  ZAR_CHECK(openFolder(r, rel, true, kWriteWords));
  return {};
}

Status checkNoSymlinkPath(std::string_view root, std::string_view folder) {
  const std::string r(root);
  const std::string rel = ZAR_TRY(folderBelow(r, folder, kReadWords));
  ZAR_CHECK(openFolder(r, rel, false, kReadWords));
  return {};
}

Result<SourceState> ReadSourceState(std::string_view root, std::string_view path) {
  auto data = ReadProjectFile(root, path, kMaxStateBytes);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return SourceState{};
    return Fail(data.error());
  }
  SourceState state;
  ZAR_CHECK(json::Decode(*data, state));
  return state;
}

Status WriteSourceState(std::string_view root, std::string_view path, const SourceState& state) {
  const std::string text = ZAR_TRY(json::Encode(state));
  if (text.size() > kMaxStateBytes) return Fail("Zizozaz state exceeds 16 MiB");
  return WriteProjectFile(root, path, {}, text);
}

namespace {

void sortSchedules(std::vector<ScheduleState>& states) {
  std::stable_sort(states.begin(), states.end(),
                   [](const ScheduleState& a, const ScheduleState& b) { return a.CollectionID < b.CollectionID; });
}

}  // namespace

Result<std::vector<ScheduleState>> ReadSchedules(std::string_view root) {
  auto data = ReadProjectFile(root, kSchedulesPath, kMaxScheduleBytes);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return std::vector<ScheduleState>{};
    return Fail(data.error());
  }
  std::vector<ScheduleState> states;
  ZAR_CHECK(json::Decode(*data, states));
  if (states.size() > kMaxSchedules) return Fail("Zizozaz schedule limit exceeded");
  sortSchedules(states);
  return states;
}

Status PutSchedule(std::string_view root, const ScheduleState& state) {
  if (!validCollectionID(state.CollectionID)) return Fail("invalid collection ID");
  auto interval = base::ParseDuration(state.Interval);
  if (!interval || *interval < kMinScheduleInterval || *interval > kMaxScheduleInterval) {
    return Fail(Errorf("schedule interval must be between %s and %s", base::FormatDuration(kMinScheduleInterval),
                       base::FormatDuration(kMaxScheduleInterval)));
  }
  std::vector<ScheduleState> states = ZAR_TRY(ReadSchedules(root));
  auto it = std::find_if(states.begin(), states.end(),
                         [&](const ScheduleState& s) { return s.CollectionID == state.CollectionID; });
  if (it != states.end()) {
    *it = state;
  } else {
    if (states.size() >= kMaxSchedules) return Fail("Zizozaz schedule limit reached");
    states.push_back(state);
  }
  return WriteSchedules(root, std::move(states));
}

Status RemoveSchedule(std::string_view root, std::string_view collection_id) {
  std::vector<ScheduleState> states = ZAR_TRY(ReadSchedules(root));
  std::erase_if(states, [&](const ScheduleState& s) { return s.CollectionID == collection_id; });
  return WriteSchedules(root, std::move(states));
}

Status WriteSchedules(std::string_view root, std::vector<ScheduleState> states) {
  sortSchedules(states);
  const std::string text = ZAR_TRY(json::Encode(states));
  if (text.size() > kMaxScheduleBytes) return Fail("Zizozaz schedule state exceeds 1 MiB");
  return WriteProjectFile(root, kSchedulesPath, {}, text);
}

std::optional<ScheduleState> FindSchedule(const std::vector<ScheduleState>& states, std::string_view id) {
  for (const ScheduleState& s : states) {
    if (s.CollectionID == id) return s;
  }
  return std::nullopt;
}

}  // namespace zar::zizozaz
