#include "app/extensions/extension_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/extensions/project_extensions.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"

namespace zar::app {

namespace {

// The stored form of a document, one compact object per file.
struct storedExtensionData {
  std::string Schema;
  int64_t SchemaVersion = 0;
  json::Raw Value;

  static constexpr auto JsonFields() {
    using json::Field;
    using S = storedExtensionData;
    return json::Fields(Field("schema", &S::Schema), Field("schemaVersion", &S::SchemaVersion),
                        Field("value", &S::Value));
  }
};

ExtensionDataRecord dataDefaultRecord(std::string_view scope, int64_t version) {
  ExtensionDataRecord rec;
  rec.Scope = std::string(scope);
  rec.SchemaVersion = version;
  return rec;
}

Result<base::Fd> dataOpenRoot(const std::string& root) {
  base::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", root, errno));
  return fd;
}

// The folder beneath root_fd, one segment at a time, so neither ".." nor a link leads
// out; with create, missing segments are made owner-only. A missing folder fails with
// an error that Is(ErrNotExist).
Result<base::Fd> dataOpenFolder(int root_fd, std::string_view folder, bool create) {
  base::Fd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return Fail(base::OsErr("open", folder, errno));
  std::string walked;
  for (const std::string& seg : base::Split(folder, "/")) {
    if (seg.empty()) continue;
    walked += walked.empty() ? seg : "/" + seg;
    if (create && ::mkdirat(dir.Get(), seg.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(base::OsErr("mkdir", walked, errno));
    }
    base::Fd next(base::OpenBeneath(dir.Get(), seg, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next) return Fail(base::OsErr("open", walked, errno));
    dir = std::move(next);
  }
  return dir;
}

// Up to max bytes of fd.
Result<std::string> dataReadUpTo(int fd, int64_t max, std::string_view name) {
  std::string out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < max) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, max - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("read", name, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Writes bytes to a new owner-only temporary file in dir and renames it over target;
// the temporary name is gone on every way out.
Status dataReplaceFile(int dir, std::string_view scope, const std::string& target, std::string_view bytes,
                       const std::function<void(const std::string&)>& boundary) {
  std::string digits = ZAR_TRY(base::RandomHex(24));
  const std::string tmp = "." + std::string(scope) + "-" + digits + ".tmp";
  base::Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return Fail(base::OsErr("open", tmp, errno));
  struct Cleanup {
    int dir;
    const std::string& name;
    ~Cleanup() { (void)::unlinkat(dir, name.c_str(), 0); }
  } cleanup{dir, tmp};
  // The mode asked for at creation passes through the umask; make it exact.
  if (::fchmod(f.Get(), 0600) != 0) return Fail(base::OsErr("chmod", tmp, errno));
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(f.Get(), bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("write", tmp, errno));
    at += static_cast<size_t>(n);
  }
  if (::fsync(f.Get()) != 0) return Fail(base::OsErr("sync", tmp, errno));
  if (::close(f.Release()) != 0) return Fail(base::OsErr("close", tmp, errno));
  if (boundary) boundary(tmp);
  if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) return Fail(base::OsErr("rename", tmp, errno));
  return {};
}

}  // namespace

std::string extensionDataVersion(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

Result<ExtensionDataPlace> extensionDataDir(std::string_view id, std::string_view scope) {
  if (scope == "cache") return ExtensionDataPlace{".zevarizov/cache/extensions/" + std::string(id), kExtensionCacheLimit};
  if (scope == "state" || scope == "settings") {
    return ExtensionDataPlace{".zevarizov/extensions/data/" + std::string(id), kExtensionDataLimit};
  }
  return Fail(Errorf("%w: scope", ErrExtensionDataInvalid));
}

Result<ExtensionDataRecord> readExtensionData(int root_fd, std::string_view folder, std::string_view scope,
                                              int64_t limit, int64_t current_version) {
  ExtensionDataRecord rec = dataDefaultRecord(scope, current_version);
  auto dir = dataOpenFolder(root_fd, folder, false);
  if (!dir) {
    if (dir.error().Is(base::ErrNotExist)) return rec;
    return Fail(dir.error());
  }
  const std::string name = std::string(scope) + ".json";
  base::Fd f(base::OpenBeneath(dir->Get(), name, O_RDONLY | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return rec;
    return Fail(base::OsErr("open", name, errno));
  }
  std::string bytes = ZAR_TRY(dataReadUpTo(f.Get(), limit + 1, name));
  if (static_cast<int64_t>(bytes.size()) > limit) return Fail(Error(ErrExtensionDataTooLarge));
  storedExtensionData stored;
  if (auto st = json::Decode(bytes, stored); !st) return Fail(Errorf("extension data is invalid: %w", st.error()));
  if (stored.Schema != kExtensionDataSchema || stored.SchemaVersion < 1 || stored.Value.Empty() ||
      !json::Valid(stored.Value.Text())) {
    return Fail("extension data has an unsupported envelope");
  }
  // A cache written under another layout is worthless to this release.
  if (scope == "cache" && stored.SchemaVersion != current_version) return rec;
  rec.SchemaVersion = stored.SchemaVersion;
  rec.Value = std::move(stored.Value);
  rec.Version = extensionDataVersion(bytes);
  return rec;
}

Result<int64_t> ExtensionDataScopes::extensionDataSchema(std::string_view id, bool local) {
  std::vector<extensions::Record> list = ZAR_TRY(extensions_.extensionRecords(local));
  for (const extensions::Record& r : list) {
    if (r.ID != id || !r.Enabled || !r.Error.empty()) continue;
    return r.StateSchema > 0 ? r.StateSchema : int64_t{1};
  }
  return Fail(Error(ErrExtensionDisabled));
}

Result<ExtensionDataRecord> ExtensionDataScopes::ExtensionDataRead(std::string_view id, std::string_view scope,
                                                                   bool local) {
  const int64_t current = ZAR_TRY(extensionDataSchema(id, local));
  ExtensionDataPlace place = ZAR_TRY(extensionDataDir(id, scope));
  base::Fd root = ZAR_TRY(dataOpenRoot(core_.Root));
  return readExtensionData(root.Get(), place.Folder, scope, place.Limit, current);
}

Result<ExtensionDataRecord> ExtensionDataScopes::ExtensionDataWrite(std::string_view id, std::string_view scope,
                                                                    int64_t schema_version, std::string_view value,
                                                                    std::string_view expected, bool local) {
  const int64_t current = ZAR_TRY(extensionDataSchema(id, local));
  if (schema_version != current) return Fail(Error(ErrExtensionSchemaMismatch));
  ExtensionDataPlace place = ZAR_TRY(extensionDataDir(id, scope));
  if (!json::Valid(value)) return Fail(Errorf("%w: value must be valid JSON", ErrExtensionDataInvalid));
  storedExtensionData stored{std::string(kExtensionDataSchema), schema_version, json::Raw(std::string(value))};
  std::string bytes = ZAR_TRY(json::Encode(stored));
  if (static_cast<int64_t>(bytes.size()) > place.Limit) return Fail(Error(ErrExtensionDataTooLarge));

  // One step with respect to every other write and clear: the version check and the
  // replacement under the same hold of the main lock.
  auto held = core_.lock();
  base::Fd root = ZAR_TRY(dataOpenRoot(core_.Root));
  base::Fd dir = ZAR_TRY(dataOpenFolder(root.Get(), place.Folder, true));
  ExtensionDataRecord now = ZAR_TRY(readExtensionData(root.Get(), place.Folder, scope, place.Limit, current));
  if (now.Version != expected) return Fail(Error(ErrExtensionDataChanged));
  ZAR_CHECK(dataReplaceFile(dir.Get(), scope, std::string(scope) + ".json", bytes, boundaryHook));

  ExtensionDataRecord rec = dataDefaultRecord(scope, schema_version);
  rec.Value = json::Raw(std::string(value));
  rec.Version = extensionDataVersion(bytes);
  return rec;
}

Status ExtensionDataScopes::ExtensionDataClearCache(std::string_view id, bool local) {
  ZAR_CHECK(extensionDataSchema(id, local));
  ExtensionDataPlace place = ZAR_TRY(extensionDataDir(id, "cache"));
  auto held = core_.lock();
  base::Fd root = ZAR_TRY(dataOpenRoot(core_.Root));
  auto dir = dataOpenFolder(root.Get(), place.Folder, false);
  if (!dir) {
    if (dir.error().Is(base::ErrNotExist)) return {};
    return Fail(dir.error());
  }
  if (::unlinkat(dir->Get(), "cache.json", 0) != 0 && errno != ENOENT) {
    return Fail(base::OsErr("remove", place.Folder + "/cache.json", errno));
  }
  return {};
}

}  // namespace zar::app
