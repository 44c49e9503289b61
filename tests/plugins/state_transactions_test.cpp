// Journaled state transactions as a real guest drives them through the built
// `zar plugin-worker`: the session that gates them and the direct writes it refuses,
// the view inside a transaction, the commit that rewrites every record at the target
// version, the rollbacks, and the commit journal a process exit leaves for the next load.
#include "plugins/state/transactions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/worker.h"
#include "plugins/state/commit_journal.h"
#include "../support/context.h"
#include "../support/crash_child.h"
#include "../support/tempdir.h"
#include "host_fixtures.h"

namespace zar::plugins::state {
namespace transactions_test {
namespace {

using hosttest::Entry;
using hosttest::FakeDigest;
using zar::testing::Bg;
using zar::testing::TempDir;

constexpr std::string_view kID = "demo.one";

std::string call(std::string_view operation, std::string_view input) {
  return R"({"schema":"zar.plugin.host.request/v1","callId":"CALL-1","capability":"plugin.state","operation":")" +
         std::string(operation) + R"(","input":)" + std::string(input) + "}";
}

std::string txInput(std::string_view tx, std::string_view members = "") {
  std::string out = R"({"transaction_id":")" + std::string(tx) + "\"";
  if (!members.empty()) out += "," + std::string(members);
  return out + "}";
}

// Enabled at release A with plugin.state granted (quota 100 bytes) and the registry's
// writer version 1.2.0; "demo.bare" is a second plugin of the same shape.
RegistryPlugin enabled(std::string id) {
  RegistryPlugin p = Entry(std::move(id), FakeDigest('a'), FakeDigest('b'));
  p.DurableState = "enabled";
  p.Enabled = true;
  p.ActiveContentDigest = FakeDigest('a');
  p.Approval = RegistryApproval{FakeDigest('a'), "2026-12-17T09:00:00Z", "operator", ""};
  RegistryGrant g{"plugin.state", {}};
  g.Scope["max_bytes"] = json::Value(int64_t{100});
  p.Grants = RegistryGrants{FakeDigest('a'), "", {g}};
  p.StateSchema = RegistryStateSchema{"1.2.0", "", ""};
  return p;
}

void saveProject(const TempDir& dir) {
  RegistryFile reg = EmptyRegistry();
  reg.Plugins = {enabled(std::string(kID)), enabled("demo.bare")};
  auto saved = saveRegistry(dir.Path(), reg);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
}

std::shared_ptr<Host> loadHost(const TempDir& dir) {
  auto host = Host::Load(dir.Path());
  EXPECT_TRUE(host.has_value()) << host.error().Message();
  return host ? *host : nullptr;
}

std::string guestModule() {
  auto bytes = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/hostscript.wasm", 1 << 24);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// The answers a hostscript guest of the plugin, in a worker of its own, received for
// calls: each run is another invocation.
std::vector<json::Value> runGuest(Host& host, std::string_view id, const std::vector<std::string>& calls) {
  auto w = runtime::spawnWorker(Bg(), ZAR_BIN, id, FakeDigest('a'), guestModule());
  EXPECT_TRUE(w) << w.error().Message();
  if (!w) return std::vector<json::Value>(calls.size());
  json::Value::Array list;
  for (const auto& c : calls) list.emplace_back(c);
  json::Value env = json::Value::MakeObject({{"schema", json::Value("zar.plugin.call/v1")},
                                             {"callId", json::Value("CALL-1")},
                                             {"calls", json::Value::MakeArray(std::move(list))}});
  auto r = (*w)->invoke(runtime::withInvokeHostCallBudget(Bg()), id, FakeDigest('a'), "run",
                        json::Encode(env).value(), runtime::pluginHostCallHandler(&host), {}, {});
  (*w)->stop();
  EXPECT_TRUE(r) << r.error().Message();
  std::vector<json::Value> answers;
  if (r) {
    auto out = json::Parse(r->Body);
    if (const json::Value* a = out ? out->Get("answers") : nullptr; a && a->IsArray()) {
      for (const json::Value& e : a->Elements()) answers.push_back(*e.Get("answer"));
    }
  }
  EXPECT_EQ(answers.size(), calls.size());
  answers.resize(calls.size());
  return answers;
}

std::string text(const json::Value* v, std::string_view key) {
  const json::Value* m = v ? v->Get(key) : nullptr;
  return m && m->IsString() ? m->AsString() : "<none>";
}
const json::Value* output(const json::Value& answer) { return answer.Get("output"); }
const json::Value* record(const json::Value& answer) {
  return output(answer) ? output(answer)->Get("record") : nullptr;
}

// code, title (unchecked when empty) and detail of a problem answer.
void expectProblem(const json::Value& a, std::string_view code, std::string_view title, std::string_view detail) {
  EXPECT_EQ(text(&a, "schema"), "zar.plugin.host.problem/v1") << json::Encode(a).value();
  EXPECT_EQ(text(&a, "code"), code);
  if (!title.empty()) {
    EXPECT_EQ(text(&a, "title"), title);
  }
  EXPECT_EQ(text(&a, "detail"), detail);
}

std::string recordPath(const TempDir& dir, std::string_view key) {
  return dir.Path(".zevarizov/plugins/data/demo.one/" + std::string(key) + ".json");
}
std::string fileText(const std::string& path) { return base::ReadFileLimited(path, 1 << 22).value_or("<missing>"); }

StateRecord seed(const TempDir& dir, std::string_view key, std::string_view value) {
  auto rec = pluginStatePut(dir.Path(), kID, key, "text/plain", "", value, "1.0.0", 0);
  EXPECT_TRUE(rec) << rec.error().Message();
  return rec ? *rec : StateRecord{};
}

std::string writerVersion(const TempDir& dir) {
  auto reg = loadRegistry(dir.Path());
  for (const RegistryPlugin& p : reg ? reg->Plugins : std::vector<RegistryPlugin>{}) {
    if (p.ID == kID) return p.StateSchema ? p.StateSchema->WriterVersion : "<none>";
  }
  return "<no entry>";
}

TEST(StateTransactions, SessionGatesTransactionsAndRefusesDirectWrites) {
  TempDir dir;
  saveProject(dir);
  seed(dir, "a", std::string(60, 'a'));
  seed(dir, "b", std::string(40, 'b'));
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);

  auto outside = runGuest(*host, kID, {call("transaction_begin", R"({"purpose":"migrate"})")});
  expectProblem(outside[0], "plugin.precondition_failed", "Lifecycle precondition failed",
                "migration session is not active");

  ASSERT_TRUE(beginStateMigration(host->StateStore(), kID, FakeDigest('a'), "migrate", "2.0.0", "", ""));
  auto second = beginStateMigration(host->StateStore(), kID, FakeDigest('a'), "migrate", "2.0.0", "", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "plugin.precondition_failed: migration already in progress");

  auto first = runGuest(*host, kID,
                        {call("transaction_begin", R"({"purpose":"migrate"})"),
                         call("transaction_begin", R"({"purpose":"migrate"})")});
  const std::string tx = text(output(first[0]), "transaction_id");
  ASSERT_EQ(tx.size(), 30u) << json::Encode(first[0]).value();
  EXPECT_TRUE(tx.starts_with("txn-"));
  expectProblem(first[1], "plugin.conflict", "Conflict", "migration transaction already open");

  // Another invocation of the plugin: its direct writes would be overwritten by the
  // commit or the rollback, so they are refused; its reads still work.
  const std::string a_before = fileText(recordPath(dir, "a"));
  auto other = runGuest(*host, kID,
                        {call("put", R"({"key":"c","media_type":"t","bytes":"aGk="})"),
                         call("delete", R"({"key":"a"})"), call("get", R"({"key":"a"})")});
  expectProblem(other[0], "plugin.conflict", "Conflict", "migration session is active");
  expectProblem(other[1], "plugin.conflict", "Conflict", "migration session is active");
  EXPECT_EQ(text(record(other[2]), "etag"), "W/\"1\"");
  EXPECT_FALSE(base::Exists(recordPath(dir, "c")));
  EXPECT_EQ(fileText(recordPath(dir, "a")), a_before);

  std::string sixty_n = base::Base64Encode(std::string(60, 'n'));
  auto inside = runGuest(*host, kID,
                         {
                             call("get", txInput(tx, R"("key":"a")")),
                             call("put", txInput(tx, R"("key":"a","media_type":"t","if_match":"W/\"1\"","bytes":")" +
                                                         sixty_n + "\"")),
                             call("get", txInput(tx, R"("key":"a")")),
                             call("put", txInput(tx, R"("key":"x","media_type":"t","bytes":"eA==")")),
                             call("delete", txInput(tx, R"("key":"b")")),
                             call("get", txInput(tx, R"("key":"b")")),
                             call("put", txInput(tx, R"("key":"b","media_type":"t","if_match":"W/\"1\"","bytes":"")")),
                             call("list", txInput(tx)),
                             call("transaction_commit", txInput("txn-unknown")),
                             call("transaction_commit", txInput(tx)),
                         });
  EXPECT_EQ(text(record(inside[0]), "bytes"), base::Base64Encode(std::string(60, 'a')));  // the beginning's
  EXPECT_EQ(text(record(inside[1]), "etag"), "W/\"2\"");
  EXPECT_EQ(text(record(inside[1]), "state_schema_version"), "2.0.0");
  EXPECT_EQ(text(record(inside[2]), "bytes"), sixty_n);  // its own write
  expectProblem(inside[3], "plugin.limit_exceeded", "", "plugin state quota 100 bytes exceeded");
  EXPECT_TRUE(output(inside[4])->Get("deleted")->AsBool());
  expectProblem(inside[5], "plugin.not_found", "Not found", "state key b not found");
  expectProblem(inside[6], "plugin.conflict", "", "state key \"b\" does not exist");
  ASSERT_NE(output(inside[7]), nullptr);
  EXPECT_EQ(json::Encode(*output(inside[7])).value(), R"({"keys":["a"]})");
  expectProblem(inside[8], "plugin.not_found", "", "migration transaction not found");
  ASSERT_NE(output(inside[9]), nullptr) << json::Encode(inside[9]).value();
  EXPECT_TRUE(output(inside[9])->Get("committed")->AsBool());
  EXPECT_EQ(output(inside[9])->Get("records_written")->AsInt64(), 1);

  auto a = readStateRecordFile(recordPath(dir, "a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->StateSchemaVersion, "2.0.0");
  EXPECT_EQ(a->ETag, "W/\"2\"");
  EXPECT_EQ(a->Bytes, sixty_n);
  EXPECT_FALSE(base::Exists(recordPath(dir, "b")));
  EXPECT_FALSE(base::Exists(recordPath(dir, "x")));
  EXPECT_EQ(writerVersion(dir), "2.0.0");
  EXPECT_FALSE(base::Exists(stateCommitJournalPath(dir.Path(), kID).value()));
  auto session = migrationSession(host->StateStore(), kID);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Committed);
  EXPECT_TRUE(session->OpenTxID.empty());

  // A transaction of one plugin is not found by another, for any operation.
  auto again = runGuest(*host, kID, {call("transaction_begin", R"({"purpose":"migrate"})")});
  const std::string tx2 = text(output(again[0]), "transaction_id");
  auto foreign = runGuest(*host, "demo.bare",
                          {call("get", txInput(tx2, R"("key":"a")")), call("transaction_commit", txInput(tx2)),
                           call("transaction_rollback", txInput(tx2))});
  for (const json::Value& f : foreign) expectProblem(f, "plugin.not_found", "", "migration transaction not found");

  endStateMigration(host->StateStore(), kID);
  EXPECT_FALSE(migrationSession(host->StateStore(), kID));
  auto after = runGuest(*host, kID, {call("put", R"({"key":"c","media_type":"t","bytes":"aGk="})")});
  EXPECT_EQ(text(record(after[0]), "etag"), "W/\"1\"") << "direct writes resume after the session";
}

TEST(StateTransactions, EmptyCommitRewritesEveryRecordAndEndingRollsBack) {
  TempDir dir;
  saveProject(dir);
  seed(dir, "a", "one");
  ASSERT_TRUE(pluginStatePut(dir.Path(), kID, "a", "text/plain", "", "two", "1.0.0", 0));  // W/"2"
  seed(dir, "b", "");
  seed(dir, "c", "three");
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  std::vector<StateRecord> before;
  for (const char* k : {"a", "b", "c"}) before.push_back(readStateRecordFile(recordPath(dir, k)).value());

  ASSERT_TRUE(beginStateMigration(host->StateStore(), kID, FakeDigest('a'), "migrate", "2.0.0", "1.0.0", ""));
  auto begun = runGuest(*host, kID, {call("transaction_begin", R"({"purpose":"migrate"})")});
  const std::string tx = text(output(begun[0]), "transaction_id");
  auto committed = runGuest(*host, kID, {call("transaction_commit", txInput(tx))});
  ASSERT_NE(output(committed[0]), nullptr) << json::Encode(committed[0]).value();
  EXPECT_EQ(output(committed[0])->Get("records_written")->AsInt64(), 3);
  // Only the version moves: the tags and times are those of the records' own writes.
  for (const StateRecord& old : before) {
    auto now = readStateRecordFile(recordPath(dir, old.Key));
    ASSERT_TRUE(now);
    StateRecord want = old;
    want.StateSchemaVersion = "2.0.0";
    EXPECT_EQ(json::Encode(*now).value(), json::Encode(want).value());
  }
  auto reg = loadRegistry(dir.Path());
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->Plugins[0].StateSchema);
  EXPECT_EQ(reg->Plugins[0].StateSchema->ReaderMinVersion, "1.0.0");

  // A second transaction; a writer this host cannot refuse (another program over the
  // same folder) changes a record meanwhile. Ending the session rolls back to the
  // records of the beginning and drops the transaction's new key.
  const std::string a_committed = fileText(recordPath(dir, "a"));
  auto second = runGuest(*host, kID, {call("transaction_begin", R"({"purpose":"migrate"})")});
  const std::string tx2 = text(output(second[0]), "transaction_id");
  auto wrote = runGuest(*host, kID, {call("put", txInput(tx2, R"("key":"new","media_type":"t","bytes":"")"))});
  ASSERT_NE(record(wrote[0]), nullptr);
  ASSERT_TRUE(pluginStatePut(dir.Path(), kID, "a", "text/plain", "", "outside", "9.0.0", 0));
  dir.Write(".zevarizov/plugins/data/demo.one/new.json", "stray");
  endStateMigration(host->StateStore(), kID);
  EXPECT_EQ(fileText(recordPath(dir, "a")), a_committed);
  EXPECT_FALSE(base::Exists(recordPath(dir, "new")));
  // Without a session nothing more happens.
  endStateMigration(host->StateStore(), kID);
  EXPECT_EQ(fileText(recordPath(dir, "a")), a_committed);
}

TEST(StateTransactions, FailedCommitStaysOpenUntilItsRollback) {
  TempDir dir;
  saveProject(dir);
  seed(dir, "a", "one");
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  const std::string a_before = fileText(recordPath(dir, "a"));
  ASSERT_TRUE(beginStateMigration(host->StateStore(), kID, FakeDigest('a'), "migrate", "2.0.0", "", ""));
  auto begun = runGuest(*host, kID, {call("transaction_begin", R"({"purpose":"migrate"})")});
  const std::string tx = text(output(begun[0]), "transaction_id");

  // The registry file cannot be read when the commit comes to it: the records are
  // written by then, and the commit is reported as failed and stays open.
  const std::string registry = fileText(dir.Path(".zevarizov/plugins/registry.json"));
  dir.Write(".zevarizov/plugins/registry.json", "{torn");
  auto failed = runGuest(*host, kID,
                         {call("put", txInput(tx, R"("key":"a","media_type":"t","bytes":"Y2hhbmdlZA==")")),
                          call("put", txInput(tx, R"("key":"n","media_type":"t","bytes":"")")),
                          call("transaction_commit", txInput(tx))});
  EXPECT_EQ(text(&failed[2], "code"), "plugin.internal") << json::Encode(failed[2]).value();
  EXPECT_EQ(readStateRecordFile(recordPath(dir, "a"))->Bytes, "Y2hhbmdlZA==");
  EXPECT_FALSE(base::Exists(stateCommitJournalPath(dir.Path(), kID).value())) << "a failed commit leaves no journal";
  dir.Write(".zevarizov/plugins/registry.json", registry);
  auto rolled = runGuest(*host, kID, {call("transaction_rollback", txInput(tx)), call("transaction_rollback", txInput(tx))});
  ASSERT_NE(output(rolled[0]), nullptr) << json::Encode(rolled[0]).value();
  EXPECT_TRUE(output(rolled[0])->Get("rolled_back")->AsBool());
  expectProblem(rolled[1], "plugin.not_found", "", "migration transaction not found");
  EXPECT_FALSE(base::Exists(recordPath(dir, "n")));
  EXPECT_EQ(writerVersion(dir), "1.2.0");
  EXPECT_EQ(fileText(recordPath(dir, "a")), a_before);
  EXPECT_FALSE(base::Exists(stateCommitJournalPath(dir.Path(), kID).value()));
  auto session = migrationSession(host->StateStore(), kID);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->Committed);
  EXPECT_TRUE(session->OpenTxID.empty());
  endStateMigration(host->StateStore(), kID);
}

TEST(StateCommitJournal, LoadFinishesTheCommitAProcessExitTore) {
  TempDir dir;
  saveProject(dir);
  StateRecord a = seed(dir, "a", "old a");
  StateRecord b = seed(dir, "b", "old b");
  seed(dir, "gone", "removed by the commit");

  // The journal of a commit that had rewritten "a" when the process ended.
  StateCommitJournal j;
  j.PluginID = std::string(kID);
  j.StateSchema = RegistryStateSchema{"2.0.0", "1.0.0", ""};
  a.StateSchemaVersion = b.StateSchemaVersion = "2.0.0";
  a.Bytes = base::Base64Encode("new a");
  a.ContentDigest = stateContentDigest("new a");
  j.Records = {a, b};
  j.Removed = {"gone"};
  ASSERT_TRUE(writeStateCommitJournal(dir.Path(), j));
  ASSERT_TRUE(writeStateRecordFile(recordPath(dir, "a"), a));
  // One of a plugin the registry no longer names: its records are still finished.
  StateCommitJournal orphan;
  orphan.PluginID = "demo.removed";
  StateRecord r = a;
  r.PluginID = "demo.removed";
  orphan.Records = {r};
  orphan.StateSchema = RegistryStateSchema{"2.0.0", "", ""};
  ASSERT_TRUE(writeStateCommitJournal(dir.Path(), orphan));

  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(readStateRecordFile(recordPath(dir, "a"))->Bytes, base::Base64Encode("new a"));
  EXPECT_EQ(readStateRecordFile(recordPath(dir, "b"))->StateSchemaVersion, "2.0.0");
  EXPECT_FALSE(base::Exists(recordPath(dir, "gone")));
  EXPECT_TRUE(base::Exists(dir.Path(".zevarizov/plugins/data/demo.removed/a.json")));
  EXPECT_EQ(writerVersion(dir), "2.0.0");
  EXPECT_EQ(host->Registry().Plugins[0].StateSchema->ReaderMinVersion, "1.0.0");
  EXPECT_FALSE(base::Exists(stateCommitJournalPath(dir.Path(), kID).value()));
  EXPECT_FALSE(base::Exists(stateCommitJournalPath(dir.Path(), "demo.removed").value()));

  // A journal that is not one is never skipped unfinished: it is set aside, and that
  // plugin's state stays stopped, not the load.
  dir.Write(".zevarizov/plugins/state-journal/demo.one.json", "{not json");
  auto broken = Host::Load(dir.Path());
  ASSERT_TRUE(broken) << broken.error().Message();
  EXPECT_TRUE(base::Exists(dir.Path(".zevarizov/plugins/state-journal/demo.one.json.unreadable")));
  EXPECT_FALSE(checkStateCommitJournal(dir.Path(), "demo.one"));
}

// A process killed at any moment of a run of commits, each of which gives both records
// the same new value: the next load leaves them from one commit, never one from each,
// and the registry names the commit's state schema once any commit went in.
TEST(StateCommitJournal, CommitsKilledAtAnyMomentAreWholeAfterTheNextLoad) {
  TempDir dir;
  saveProject(dir);
  seed(dir, "a", "g-start");
  seed(dir, "b", "g-start");
  for (int delay_us : {0, 500, 2000, 5000, 12000, 30000, 60000}) {
    SCOPED_TRACE(delay_us);
    testing::CrashResult r = testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          auto host = Host::Load(dir.Path());
          if (!host) ::_exit(4);
          StateTransactions& store = (*host)->StateStore();
          if (!beginStateMigration(store, kID, FakeDigest('a'), "migrate", "2.0.0", "1.0.0", "")) ::_exit(5);
          reached();
          for (int i = 0;; i++) {
            auto begun = hostStateTransactionBegin(store, kID, json::Parse(R"({"purpose":"migrate"})").value());
            if (!begun || begun->Problem) ::_exit(6);
            auto body = json::Parse(begun->Body);
            const json::Value* out = body ? body->Get("output") : nullptr;
            const json::Value* id = out ? out->Get("transaction_id") : nullptr;
            if (id == nullptr || !id->IsString()) ::_exit(7);
            const std::string value = "g-" + std::to_string(delay_us) + "-" + std::to_string(i);
            for (const char* key : {"a", "b"}) {
              if (!hostStatePutJournaled(store, kID, key, "text/plain", "", value, id->AsString(), 1 << 20))
                ::_exit(8);
            }
            if (!commitStateTransaction(store, kID, id->AsString())) ::_exit(9);
          }
        },
        std::chrono::microseconds(delay_us));
    ASSERT_TRUE(r.reached) << r.Describe();
    ASSERT_TRUE(r.killed) << r.Describe();
    auto host = Host::Load(dir.Path());
    ASSERT_TRUE(host.has_value()) << host.error().Message();
    auto a = readStateRecordFile(recordPath(dir, "a"));
    auto b = readStateRecordFile(recordPath(dir, "b"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Bytes, b->Bytes);
    EXPECT_EQ(a->StateSchemaVersion, b->StateSchemaVersion);
    if (a->StateSchemaVersion == "2.0.0") {
      EXPECT_EQ(writerVersion(dir), "2.0.0");
    }
    EXPECT_FALSE(base::Exists(stateCommitJournalPath(dir.Path(), kID).value()));
  }
}

}  // namespace
}  // namespace transactions_test
}  // namespace zar::plugins::state
