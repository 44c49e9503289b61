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
#include "base/fsutil.h"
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

// The folder beneath the project folder root_fd, the kernel keeping every step inside
// it; with create, missing folders are made owner-only. A missing folder fails with an
// error that Is(ErrNotExist).
Result<base::Fd> dataOpenFolder(const base::Beneath& root, const std::string& folder, bool create) {
  if (create) ZAR_CHECK(root.MkdirAll(folder, 0700));
  return base::Fd(ZAR_TRY(root.OpenFile(folder, O_RDONLY | O_DIRECTORY)));
}

// Writes bytes to a new owner-only temporary file in dir and renames it over the scope's
// document; the temporary name is gone on every way out.
Status dataReplaceFile(int dir, const std::string& folder, std::string_view scope, std::string_view bytes) {
  const std::string tmp = "." + std::string(scope) + "-" + ZAR_TRY(base::RandomHex(24)) + ".tmp";
  base::PendingFileAt f = ZAR_TRY(base::PendingFileAt::Create(dir, tmp, folder, 0600));
  // The mode asked for at creation passes through the umask; make it exact.
  if (::fchmod(f.Fd(), 0600) != 0) return Fail(base::OsErr("chmod", f.Path(), errno));
  ZAR_CHECK(f.Write(bytes));
  ZAR_CHECK(f.Sync());
  ZAR_CHECK(f.Close());
  return f.PlaceOver(std::string(scope) + ".json");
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

Result<ExtensionDataRecord> readExtensionData(const base::Beneath& root, const std::string& folder,
                                              std::string_view scope, int64_t limit, int64_t current_version) {
  ExtensionDataRecord rec = dataDefaultRecord(scope, current_version);
  auto dir = dataOpenFolder(root, folder, false);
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
  auto read = base::ReadFdLimited(f.Get(), static_cast<size_t>(limit), name);
  if (!read && read.error().Is(base::ErrTooLarge)) return Fail(Error(ErrExtensionDataTooLarge));
  std::string bytes = ZAR_TRY(std::move(read));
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
  base::Beneath root = ZAR_TRY(base::Beneath::Open(core_.Root));
  return readExtensionData(root, place.Folder, scope, place.Limit, current);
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
  base::Beneath root = ZAR_TRY(base::Beneath::Open(core_.Root));
  base::Fd dir = ZAR_TRY(dataOpenFolder(root, place.Folder, true));
  ExtensionDataRecord now = ZAR_TRY(readExtensionData(root, place.Folder, scope, place.Limit, current));
  if (now.Version != expected) return Fail(Error(ErrExtensionDataChanged));
  ZAR_CHECK(dataReplaceFile(dir.Get(), place.Folder, scope, bytes));

  ExtensionDataRecord rec = dataDefaultRecord(scope, schema_version);
  rec.Value = json::Raw(std::string(value));
  rec.Version = extensionDataVersion(bytes);
  return rec;
}

Status ExtensionDataScopes::ExtensionDataClearCache(std::string_view id, bool local) {
  ZAR_CHECK(extensionDataSchema(id, local));
  ExtensionDataPlace place = ZAR_TRY(extensionDataDir(id, "cache"));
  auto held = core_.lock();
  base::Beneath root = ZAR_TRY(base::Beneath::Open(core_.Root));
  auto dir = dataOpenFolder(root, place.Folder, false);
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
