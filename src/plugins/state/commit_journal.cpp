#include "plugins/state/commit_journal.h"

#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"
#include "plugins/state/transactions.h"

namespace zar::plugins::state {

namespace {

// A journal holds at most a quota's worth of values (1 MiB decoded) in base64 plus the
// record members; this bound leaves room and still refuses a file that is not ours.
constexpr size_t kMaxJournalBytes = size_t{16} << 20;

Result<StateCommitJournal> readJournal(const std::string& path) {
  std::string text = ZAR_TRY(base::ReadFileLimited(path, kMaxJournalBytes));
  StateCommitJournal j;
  j.Schema.clear();
  if (auto st = json::Decode(text, j); !st) return Fail(Errorf("decode state commit journal %s: %w", path, st.error()));
  if (j.Schema != kStateCommitJournalSchema) {
    return Fail(Errorf("unexpected state commit journal schema %s in %s", base::Quote(j.Schema), path));
  }
  return j;
}

constexpr std::string_view kUnreadableSuffix = ".unreadable";

bool sameSchema(const std::optional<RegistryStateSchema>& have, const RegistryStateSchema& want) {
  return have && have->WriterVersion == want.WriterVersion && have->ReaderMinVersion == want.ReaderMinVersion &&
         have->ReaderMaxVersion == want.ReaderMaxVersion;
}

}  // namespace

std::string stateCommitJournalDir(std::string_view root) {
  return base::Join(root, ".zevarizov", "plugins", "state-journal");
}

Result<std::string> stateCommitJournalPath(std::string_view root, std::string_view plugin_id) {
  ZAR_CHECK(validatePluginStateID(plugin_id));
  return stateCommitJournalDir(root) + "/" + std::string(plugin_id) + ".json";
}

Status writeStateCommitJournal(std::string_view root, const StateCommitJournal& journal) {
  std::string path = ZAR_TRY(stateCommitJournalPath(root, journal.PluginID));
  std::string text = ZAR_TRY(json::EncodeIndentedLine(journal));
  ZAR_CHECK(base::MkdirAll(stateCommitJournalDir(root), 0755));
  return base::WriteFileAtomic(path, text, 0600);
}

Status applyStateCommitRecords(std::string_view root, const StateCommitJournal& journal) {
  std::string dir = ZAR_TRY(pluginStateDataDir(root, journal.PluginID));
  base::FileLock lock = ZAR_TRY(lockPluginState(root, journal.PluginID));
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  for (const StateRecord& rec : journal.Records) {
    std::string path = ZAR_TRY(stateRecordPath(root, journal.PluginID, rec.Key));
    ZAR_CHECK(writeStateRecordFile(path, rec));
  }
  for (const std::string& key : journal.Removed) {
    std::string path = ZAR_TRY(stateRecordPath(root, journal.PluginID, key));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  }
  return {};
}

Status removeStateCommitJournal(std::string_view root, std::string_view plugin_id) {
  std::string path = ZAR_TRY(stateCommitJournalPath(root, plugin_id));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

Status finishStateCommitJournals(RegistryReader& registry, const StateTransactions& store) {
  const std::string dir = stateCommitJournalDir(store.Root());
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return {};
    return Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    // The journal's own temporary files begin with a dot; a rename that never
    // happened left no journal to finish.
    if (e.IsDir() || e.name.starts_with(".") || !e.name.ends_with(".json")) continue;
    const std::string path = dir + "/" + e.name;
    auto journal = readJournal(path);
    if (!journal || journal->PluginID + ".json" != e.name) {
      // Kept for the operator to look at, out of the way of every later load: only
      // this plugin's state stops, not the project.
      if (::rename(path.c_str(), (path + std::string(kUnreadableSuffix)).c_str()) != 0) {
        return Fail(Wrap(base::OsErr("rename", path, errno), "plugin state commit journal " + path));
      }
      continue;
    }
    auto finish = [&]() -> Status {
      StateCommitJournal& j = *journal;
      ZAR_CHECK(applyStateCommitRecords(store.Root(), j));
      bool registered = false, recorded = false;
      {
        base::MutexLock lock(registry.Mutex());
        ZAR_CHECK(registry.ReloadRegistryLocked());
        const RegistryPlugin* entry = registryEntry(registry.RegistryLocked(), j.PluginID);
        registered = entry != nullptr;
        recorded = entry && sameSchema(entry->StateSchema, j.StateSchema);
      }
      // A plugin removed meanwhile has no entry to name the schema; its records are
      // still the committed ones.
      if (registered && !recorded) {
        ZAR_CHECK(store.RecordSchema(j.PluginID, j.StateSchema.WriterVersion, j.StateSchema.ReaderMinVersion,
                                     j.StateSchema.ReaderMaxVersion));
      }
      return removeStateCommitJournal(store.Root(), j.PluginID);
    };
    if (Status st = finish(); !st) return Fail(Wrap(st.error(), "plugin state commit journal " + path));
  }
  return {};
}

Status checkStateCommitJournal(std::string_view root, std::string_view plugin_id) {
  const std::string name = std::string(plugin_id) + ".json";
  if (!base::Exists(stateCommitJournalDir(root) + "/" + name + std::string(kUnreadableSuffix))) return {};
  return plugincontract::FailIssue(
      "plugin.precondition_failed",
      Sprintf("state commit journal %q could not be read and was set aside as %q in "
              ".zevarizov/plugins/state-journal; the plugin's state is unavailable until that file is removed",
              name, name + std::string(kUnreadableSuffix)));
}

}  // namespace zar::plugins::state
