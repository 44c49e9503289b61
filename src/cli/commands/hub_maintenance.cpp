// The maintenance words of `zar hub`: backup, restore, export, gc, snapshot, audit and
// quota. Each reads its own words, calls one hub operation on the --data directory and
// prints on the hub command's one writer (standard error).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/commands/hub.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "hub/maintenance.h"

namespace zar::cli {

namespace {

constexpr std::string_view kSnapshotUsage = "usage: zar hub snapshot create|list|rm --data DIR";
constexpr std::string_view kQuotaUsage = "usage: zar hub quota --data DIR\n       zar hub quota --data DIR set BYTES";
constexpr std::string_view kQuotaSetUsage = "usage: zar hub quota --data DIR set BYTES";

Error usageOf(std::string_view usage) { return Error(std::string(usage)); }

// A reader of --data and the given value flags, every other word refused with usage.
struct HubWords {
  explicit HubWords(std::string_view usage) : usage_(usage) {
    flags.Value("--data", dataDir).Missing("--data requires a path");
  }
  Status Read(std::span<const std::string> args) {
    flags.KeepUnknown().Words([this](const std::string&) { return Fail(usageOf(usage_)); });
    ZAR_CHECK(flags.Read(args));
    return {};
  }
  // Each required value must be non-blank.
  Status Require(std::initializer_list<const std::string*> values) const {
    for (const std::string* v : values) {
      if (base::TrimSpace(*v).empty()) return Fail(usageOf(usage_));
    }
    return {};
  }

  Flags flags;
  std::string dataDir;
  std::string usage_;
};

int jsonList(std::ostream& err, const auto& list) {
  if (list.empty()) {
    err << "null\n";
    return 0;
  }
  return writeJSON(err, err, list);
}

}  // namespace

std::optional<int64_t> scanHubInteger(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && std::isspace(static_cast<unsigned char>(w[i]))) ++i;
  bool negative = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
  int radix = 10;
  // The digits as read, with a stand-in for a base prefix, which counts as a digit
  // when underscores are checked ("0x_1f" is fine, "_1" and "1__0" are not).
  std::string token;
  bool prefixed = false;
  if (i < w.size() && w[i] == '0') {
    ++i;
    radix = 8;
    token = "0";
    if (i < w.size()) {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
      if (p == 'x' || p == 'o' || p == 'b') {
        radix = p == 'x' ? 16 : p == 'o' ? 8 : 2;
        prefixed = true;
        ++i;
      }
    }
  }
  for (; i < w.size(); ++i) {
    const char c = w[i];
    int d = std::isdigit(static_cast<unsigned char>(c))   ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                           : -1;
    if (c != '_' && (d < 0 || d >= radix)) break;
    token.push_back(c);
  }
  if (token.empty() || (prefixed && token.size() == 1)) return std::nullopt;
  if (token.front() == '_' || token.back() == '_' || token.find("__") != std::string::npos) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  for (size_t k = prefixed ? 1 : 0; k < token.size(); ++k) {
    const char c = token[k];
    if (c == '_') continue;
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (v > limit) return std::nullopt;
  }
  return negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

Result<hubArchiveOptions> parseHubBackupRestore(std::span<const std::string> args, bool restore) {
  const std::string_view usage =
      restore ? "usage: zar hub restore --data DIR -i ARCHIVE" : "usage: zar hub backup --data DIR -o ARCHIVE";
  hubArchiveOptions o;
  HubWords words(usage);
  if (restore) {
    words.flags.Value("-i", o.archive).Missing("-i requires a path").Value("--input", o.archive).Missing("-i requires a path");
  } else {
    words.flags.Value("-o", o.archive).Missing("-o requires a path").Value("--output", o.archive).Missing("-o requires a path");
  }
  ZAR_CHECK(words.Read(args));
  o.dataDir = words.dataDir;
  ZAR_CHECK(words.Require({&o.dataDir, &o.archive}));
  return o;
}

Result<hubExportOptions> parseHubExport(std::span<const std::string> args) {
  hubExportOptions o;
  HubWords words("usage: zar hub export --data DIR --room ID -o ARCHIVE");
  words.flags.Value("--room", o.room)
      .Missing("--room requires an id")
      .Value("-o", o.archive)
      .Missing("-o requires a path")
      .Value("--output", o.archive)
      .Missing("-o requires a path");
  ZAR_CHECK(words.Read(args));
  o.dataDir = words.dataDir;
  ZAR_CHECK(words.Require({&o.dataDir, &o.room, &o.archive}));
  return o;
}

Result<hubGCOptions> parseHubGC(std::span<const std::string> args) {
  hubGCOptions o;
  HubWords words("usage: zar hub gc --data DIR [--dry-run]");
  words.flags.Switch("--dry-run", o.dryRun);
  ZAR_CHECK(words.Read(args));
  o.dataDir = words.dataDir;
  ZAR_CHECK(words.Require({&o.dataDir}));
  return o;
}

Result<hubSnapshotOptions> parseHubSnapshotCreate(std::span<const std::string> args) {
  hubSnapshotOptions o;
  HubWords words("usage: zar hub snapshot create --data DIR --room ID [--name NAME] [--json]");
  words.flags.Value("--room", o.room)
      .Missing("--room requires an id")
      .Value("--name", o.name)
      .Missing("--name requires a value")
      .Switch("--json", o.json);
  ZAR_CHECK(words.Read(args));
  o.dataDir = words.dataDir;
  ZAR_CHECK(words.Require({&o.dataDir, &o.room}));
  return o;
}

Result<hubSnapshotOptions> parseHubSnapshotList(std::span<const std::string> args) {
  hubSnapshotOptions o;
  HubWords words("usage: zar hub snapshot list --data DIR [--room ID] [--json]");
  words.flags.Value("--room", o.room).Missing("--room requires an id").Switch("--json", o.json);
  ZAR_CHECK(words.Read(args));
  o.dataDir = words.dataDir;
  ZAR_CHECK(words.Require({&o.dataDir}));
  return o;
}

Result<hubSnapshotOptions> parseHubSnapshotRm(std::span<const std::string> args) {
  constexpr std::string_view usage = "usage: zar hub snapshot rm --data DIR ID";
  hubSnapshotOptions o;
  std::vector<std::string> ids;
  Flags flags;
  flags.Value("--data", o.dataDir)
      .Missing("--data requires a path")
      .KeepUnknown()
      .Words([&](const std::string& w) -> Status {
        if (w.starts_with("-")) return Fail(usageOf(usage));
        ids.push_back(w);
        return {};
      });
  ZAR_CHECK(flags.Read(args));
  if (ids.size() != 1 || base::TrimSpace(o.dataDir).empty()) return Fail(usageOf(usage));
  // Handed on as typed: an id of blanks is the operation's to refuse.
  o.id = ids[0];
  return o;
}

Result<hubAuditOpts> parseHubAudit(std::span<const std::string> args) {
  hubAuditOpts o;
  HubWords words("usage: zar hub audit --data DIR [--limit N] [--json]");
  words.flags
      .Value("--limit",
             [&o](std::string_view v) -> Status {
               auto n = scanHubInteger(v);
               if (!n || *n <= 0) return Fail("invalid --limit value");
               // More than the log can hold is all of it.
               o.limit = static_cast<int>(std::min<int64_t>(*n, INT32_MAX));
               return {};
             })
      .Missing("--limit requires a number")
      .Switch("--json", o.json);
  ZAR_CHECK(words.Read(args));
  o.data = words.dataDir;
  ZAR_CHECK(words.Require({&o.data}));
  return o;
}

Result<hubQuotaOpts> parseHubQuota(std::span<const std::string> args) {
  hubQuotaOpts o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--data") {
      if (i + 1 >= args.size()) return Fail("--data requires a path");
      o.data = args[++i];
    } else if (w.starts_with("--data=")) {
      o.data = w.substr(7);
    } else if (!o.set) {
      if (w != "set") return Fail(usageOf(kQuotaUsage));
      o.set = true;
    } else {
      auto n = scanHubInteger(w);
      if (!n) return Fail(usageOf(kQuotaSetUsage));
      o.bytes = *n;
    }
  }
  if (base::TrimSpace(o.data).empty()) return Fail(usageOf("usage: zar hub quota --data DIR"));
  return o;
}

int cmdHubBackup(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubBackupRestore(args, false);
  if (!o) return failWith(err, o.error(), 2);
  if (auto st = hub::Backup(o->dataDir, o->archive, &err); !st) return failWith(err, st.error(), 1);
  return 0;
}

int cmdHubRestore(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubBackupRestore(args, true);
  if (!o) return failWith(err, o.error(), 2);
  if (auto st = hub::Restore(o->dataDir, o->archive, &err); !st) return failWith(err, st.error(), 1);
  return 0;
}

int cmdHubExport(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubExport(args);
  if (!o) return failWith(err, o.error(), 2);
  if (auto st = hub::ExportRoom(o->dataDir, o->room, o->archive, &err); !st) return failWith(err, st.error(), 1);
  return 0;
}

int cmdHubGC(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubGC(args);
  if (!o) return failWith(err, o.error(), 2);
  if (auto r = hub::RunGC(o->dataDir, o->dryRun, &err); !r) return failWith(err, r.error(), 1);
  return 0;
}

int cmdHubSnapshotCreate(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubSnapshotCreate(args);
  if (!o) return failWith(err, o.error(), 2);
  auto snap = hub::CreateSnapshot(o->dataDir, o->room, o->name);
  if (!snap) return failWith(err, snap.error(), 1);
  if (o->json) return writeJSON(err, err, *snap);
  err << "snapshot " << snap->ID << "  room " << snap->Room << "  revision " << snap->Revision << "  blobs "
      << snap->BlobCount << "\n";
  return 0;
}

int cmdHubSnapshotList(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubSnapshotList(args);
  if (!o) return failWith(err, o.error(), 2);
  auto list = hub::ListSnapshots(o->dataDir, o->room);
  if (!list) return failWith(err, list.error(), 1);
  if (o->json) return jsonList(err, *list);
  for (const auto& s : *list) {
    err << s.ID << "  room " << s.Room << "  revision " << s.Revision << "  blobs " << s.BlobCount;
    if (!s.Name.empty()) err << "  " << s.Name;
    err << "\n";
  }
  return 0;
}

int cmdHubSnapshotRm(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubSnapshotRm(args);
  if (!o) return failWith(err, o.error(), 2);
  if (auto st = hub::RemoveSnapshot(o->dataDir, o->id); !st) return failWith(err, st.error(), 1);
  err << "snapshot removed\n";
  return 0;
}

int cmdHubSnapshot(std::ostream& err, std::span<const std::string> args) {
  if (args.empty()) {
    err << "zar: " << kSnapshotUsage << "\n";
    return 2;
  }
  const std::string& word = args[0];
  auto rest = args.subspan(1);
  if (word == "create") return cmdHubSnapshotCreate(err, rest);
  if (word == "list") return cmdHubSnapshotList(err, rest);
  if (word == "rm") return cmdHubSnapshotRm(err, rest);
  err << "zar: unknown hub snapshot command " << base::Quote(word) << "\n";
  return 2;
}

int cmdHubAudit(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubAudit(args);
  if (!o) return failWith(err, o.error(), 2);
  auto store = hub::OpenStore(o->data);
  if (!store) return failWith(err, store.error(), 1);
  auto events = (*store)->ListAuditEvents(o->limit);
  (void)(*store)->Close();
  if (!events) return failWith(err, events.error(), 1);
  // The invitation token is a credential; the log keeps it for the hub alone.
  for (auto& ev : *events) ev.Details.erase("token");
  if (o->json) return jsonList(err, *events);
  for (const auto& ev : *events) {
    err << ev.ID << "  " << ev.Type << "  " << ev.CreatedAt;
    for (const auto& [k, v] : ev.Details) err << "  " << k << "=" << v;
    err << "\n";
  }
  return 0;
}

int cmdHubQuota(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubQuota(args);
  if (!o) return failWith(err, o.error(), 2);
  auto store = hub::OpenStore(o->data);
  if (!store) return failWith(err, store.error(), 1);
  int64_t shown = 0;
  if (o->set) {
    auto st = (*store)->SetQuotaBytes(o->bytes);
    (void)(*store)->Close();
    if (!st) return failWith(err, st.error(), 1);
    shown = o->bytes;
  } else {
    shown = (*store)->getConfigInt("quota_bytes", 0);
    (void)(*store)->Close();
  }
  err << "quota bytes " << shown << "\n";
  return 0;
}

}  // namespace zar::cli
