// The plugin.state host calls as a real guest makes them through the built
// `zar plugin-worker`: who may use its state, the record answers, the problems of bad
// input, and the writer version the registry names.
#include "plugins/state/hostcall.h"

#include <gtest/gtest.h>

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
#include "plugins/state/settings.h"
#include "../support/context.h"
#include "../support/tempdir.h"
#include "host_fixtures.h"

namespace zar::plugins::state {
namespace hostcall_test {
namespace {

using hosttest::Entry;
using hosttest::FakeDigest;
using zar::testing::Bg;
using zar::testing::TempDir;

json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string call(std::string_view operation, std::string_view input) {
  return R"({"schema":"zar.plugin.host.request/v1","callId":"CALL-1","capability":"plugin.state","operation":")" +
         std::string(operation) + R"(","input":)" + std::string(input) + "}";
}

// Enabled at release A with plugin.state granted (quota 100 bytes); release B is
// installed too and holds grants of its own in "demo.other", which is enabled at A.
RegistryPlugin enabled(std::string id, bool state_schema) {
  RegistryPlugin p = Entry(std::move(id), FakeDigest('a'), FakeDigest('b'));
  RegistryRelease b = p.Releases[0];
  b.ContentDigest = FakeDigest('c');
  b.Version = "2.0.0";
  p.Releases.push_back(b);
  p.DurableState = "enabled";
  p.Enabled = true;
  p.ActiveContentDigest = FakeDigest('a');
  p.Approval = RegistryApproval{FakeDigest('a'), "2026-12-17T09:00:00Z", "operator", ""};
  RegistryGrant g{"plugin.state", {}};
  g.Scope["max_bytes"] = json::Value(int64_t{100});
  p.Grants = RegistryGrants{FakeDigest('a'), "", {g}};
  if (state_schema) p.StateSchema = RegistryStateSchema{"1.2.0", "", ""};
  return p;
}

std::shared_ptr<Host> loadHost(const TempDir& dir) {
  RegistryFile reg = EmptyRegistry();
  reg.Plugins = {enabled("demo.one", true), enabled("demo.bare", false), enabled("demo.other", true)};
  reg.Plugins[2].Grants->ContentDigest = FakeDigest('c');  // granted to the inactive release
  auto saved = saveRegistry(dir.Path(), reg);
  EXPECT_TRUE(saved.has_value()) << saved.error().Message();
  auto host = Host::Load(dir.Path());
  EXPECT_TRUE(host.has_value()) << host.error().Message();
  return host ? *host : nullptr;
}

std::string guestModule(const std::string& name) {
  auto bytes = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", 1 << 24);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// The answers the hostscript guest of (id, digest) received for calls, in order.
std::vector<json::Value> runGuest(Host& host, std::string_view id, std::string_view digest,
                                  const std::vector<std::string>& calls) {
  auto w = runtime::spawnWorker(Bg(), ZAR_BIN, id, digest, guestModule("hostscript"));
  EXPECT_TRUE(w) << w.error().Message();
  if (!w) return {};
  json::Value::Array list;
  for (const auto& c : calls) list.emplace_back(c);
  json::Value env = json::Value::MakeObject({{"schema", json::Value("zar.plugin.call/v1")},
                                             {"callId", json::Value("CALL-1")},
                                             {"calls", json::Value::MakeArray(std::move(list))}});
  auto r = (*w)->invoke(runtime::withInvokeHostCallBudget(Bg()), id, digest, "run", json::Encode(env).value(),
                        runtime::pluginHostCallHandler(&host), {}, {});
  (*w)->stop();
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  std::vector<json::Value> answers;
  json::Value out = parsed(r->Body);
  if (const json::Value* list = out.Get("answers"); list && list->IsArray()) {
    for (const json::Value& a : list->Elements()) answers.push_back(*a.Get("answer"));
  }
  EXPECT_EQ(answers.size(), calls.size()) << r->Body;
  answers.resize(calls.size());
  return answers;
}

std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  return m && m->IsString() ? m->AsString() : "<none>";
}

TEST(StateHostCalls, GuestReadsAndWritesItsRecords) {
  TempDir dir;
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  std::string v60 = base::Base64Encode(std::string(60, 'a'));
  std::string v41 = base::Base64Encode(std::string(41, 'b'));
  auto a = runGuest(*host, "demo.one", FakeDigest('a'),
                    {
                        call("put", R"({"key":"conf","media_type":"text/plain","bytes":"aGk="})"),
                        call("get", R"({"key":"conf"})"),
                        call("put", R"({"key":"conf","media_type":"text/plain","bytes":"","if_match":"W/\"1\""})"),
                        call("list", R"({})"),
                        call("get", R"({"key":"missing"})"),
                        call("put", R"({"key":"big","media_type":"t","bytes":")" + v60 + R"("})"),
                        call("put", R"({"key":"more","media_type":"t","bytes":")" + v41 + R"("})"),
                        call("put", R"({"key":"x","media_type":"t","bytes":"aGk"})"),
                        call("get", R"({"key":"conf","extra":1})"),
                        call("list", R"({"limit":300})"),
                        call("rename", R"({})"),
                        call("delete", R"({"key":"conf","if_match":"W/\"1\""})"),
                        call("delete", R"({"key":"conf"})"),
                        call("list", R"({"limit":1})"),
                    });
  ASSERT_EQ(a.size(), 14u);
  const json::Value* rec = a[0].Get("output") ? a[0].Get("output")->Get("record") : nullptr;
  ASSERT_NE(rec, nullptr) << json::Encode(a[0]).value();
  EXPECT_EQ(text(*rec, "key"), "conf");
  EXPECT_EQ(text(*rec, "state_schema_version"), "1.2.0");
  EXPECT_EQ(text(*rec, "etag"), "W/\"1\"");
  EXPECT_EQ(text(*rec, "bytes"), "aGk=");
  EXPECT_EQ(rec->Members().size(), 10u);
  EXPECT_TRUE(a[1].Get("output")->Get("found")->AsBool());
  EXPECT_EQ(text(*a[2].Get("output")->Get("record"), "etag"), "W/\"2\"");
  EXPECT_EQ(a[3].Get("output")->Get("keys")->Size(), 1u);
  EXPECT_EQ(a[3].Get("output")->Get("next_cursor"), nullptr);  // absent, not empty
  struct Want {
    size_t i;
    std::string code, title, detail;
  } problems[] = {
      {4, "plugin.not_found", "Not found", "state key \"missing\" not found"},
      {6, "plugin.limit_exceeded", "", "plugin state quota 100 bytes exceeded"},
      {7, "plugin.invalid_input", "Invalid input", "bytes must be valid base64"},
      {8, "plugin.invalid_input", "", ""},
      {9, "plugin.invalid_input", "", ""},
      {10, "plugin.unsupported", "Host operation not implemented", "unknown plugin.state operation \"rename\""},
      {11, "plugin.conflict", "", "etag \"W/\\\"1\\\"\" does not match \"W/\\\"2\\\"\""},
  };
  for (const Want& w : problems) {
    EXPECT_EQ(text(a[w.i], "schema"), "zar.plugin.host.problem/v1") << w.i;
    EXPECT_EQ(text(a[w.i], "code"), w.code) << w.i;
    if (!w.title.empty()) {
      EXPECT_EQ(text(a[w.i], "title"), w.title) << w.i;
    }
    if (!w.detail.empty()) {
      EXPECT_EQ(text(a[w.i], "detail"), w.detail) << w.i;
    }
  }
  EXPECT_TRUE(a[5].Get("output")) << "60 bytes fit the quota";
  EXPECT_TRUE(a[12].Get("output")->Get("deleted")->AsBool());
  EXPECT_EQ(text(*a[13].Get("output"), "next_cursor"), "<none>");
  EXPECT_EQ(a[13].Get("output")->Get("keys")->Elements()[0].AsString(), "big");
  // The refused writes left nothing behind.
  EXPECT_FALSE(base::Exists(dir.Path(".zevarizov/plugins/data/demo.one/more.json")));
  EXPECT_FALSE(base::Exists(dir.Path(".zevarizov/plugins/data/demo.one/x.json")));
}

TEST(StateHostCalls, OnlyTheActiveReleaseWithAStateSchemaWrites) {
  TempDir dir;
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  // Installed, granted, but not the active release.
  auto inactive = runGuest(*host, "demo.other", FakeDigest('c'), {call("get", R"({"key":"k"})")});
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(text(inactive[0], "code"), "plugin.capability_denied");
  EXPECT_EQ(text(inactive[0], "detail"), "host call digest does not match enabled release");

  ASSERT_TRUE(pluginStatePut(dir.Path(), "demo.bare", "old", "t", "", "v", "0.9.0", 0));
  auto bare = runGuest(*host, "demo.bare", FakeDigest('a'),
                       {call("put", R"({"key":"k","media_type":"t","bytes":""})"), call("get", R"({"key":"old"})"),
                        call("list", R"({"prefix":"o"})"), call("delete", R"({"key":"old"})")});
  ASSERT_EQ(bare.size(), 4u);
  EXPECT_EQ(text(bare[0], "code"), "plugin.invalid_input");
  EXPECT_EQ(text(bare[0], "detail"), "plugin has no state_schema_version");
  EXPECT_EQ(text(*bare[1].Get("output")->Get("record"), "state_schema_version"), "0.9.0");
  EXPECT_EQ(bare[2].Get("output")->Get("keys")->Size(), 1u);
  EXPECT_TRUE(bare[3].Get("output")->Get("deleted")->AsBool());
}

// A commit journal that cannot be read stops only its own plugin's state: the project
// opens, the journal is set aside, not deleted, and the other plugins' state works.
TEST(StateHostCalls, AnUnreadableJournalStopsOnlyItsPluginsState) {
  TempDir dir;
  dir.Write(".zevarizov/plugins/state-journal/demo.two.json", "{not json\n");
  RegistryFile reg = EmptyRegistry();
  reg.Plugins = {enabled("demo.one", true), enabled("demo.two", true)};
  ASSERT_TRUE(saveRegistry(dir.Path(), reg));
  auto loaded = Host::Load(dir.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  std::shared_ptr<Host> host = *loaded;
  EXPECT_FALSE(base::Exists(dir.Path(".zevarizov/plugins/state-journal/demo.two.json")));
  EXPECT_EQ(zar::testing::ReadFile(dir.Path(".zevarizov/plugins/state-journal/demo.two.json.unreadable")),
            "{not json\n");

  const std::string put = call("put", R"({"key":"k","media_type":"t","bytes":"aGk="})");
  auto one = runGuest(*host, "demo.one", FakeDigest('a'), {put});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(text(*one[0].Get("output")->Get("record"), "key"), "k");
  const std::string why =
      "state commit journal \"demo.two.json\" could not be read and was set aside as \"demo.two.json.unreadable\" in "
      ".zevarizov/plugins/state-journal; the plugin's state is unavailable until that file is removed";
  auto two = runGuest(*host, "demo.two", FakeDigest('a'), {put, call("get", R"({"key":"k"})")});
  ASSERT_EQ(two.size(), 2u);
  for (const json::Value& a : two) {
    EXPECT_EQ(text(a, "code"), "plugin.precondition_failed");
    EXPECT_EQ(text(a, "detail"), why);
  }
  auto settings = PluginGetSettings(host.get(), "demo.two", FakeDigest('a'));
  ASSERT_FALSE(settings);
  EXPECT_NE(settings.error().Message().find(why), std::string::npos) << settings.error().Message();
  auto status = host->PluginStatus("demo.two");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->StateProblem, why);
  EXPECT_EQ(host->PluginStatus("demo.one")->StateProblem, "");

  // A later open finds nothing left to finish.
  EXPECT_TRUE(Host::Load(dir.Path()));
}

}  // namespace
}  // namespace hostcall_test
}  // namespace zar::plugins::state
