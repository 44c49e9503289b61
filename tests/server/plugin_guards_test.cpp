// The plugin guards on a server with and without sign-in: the order of their refusals
// and the problem each answers, the read-only substitution of the read guard, the
// Idempotency-Key replay store (forms, replay byte for byte, what runs the handler
// again, refusals never stored), the problem status map and writers, and the JSON body
// decoders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fake_engine.h"
#include "plugincontract/problem/problem.h"
#include "server/api/plugins/guards.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server::plugin_guards_test {
namespace {

using namespace api::plugins;
using testing::FakeEngine;
using testing::Req;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kRemote = "192.0.2.10:40000";
constexpr std::string_view kLocal = "127.0.0.1:40000";

std::string member(const std::string& body, std::string_view name) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(name) : nullptr;
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
}

void expectProblem(const net::Recorder& w, int status, std::string_view code, std::string_view detail) {
  EXPECT_EQ(w.Code(), status) << w.Body();
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(member(w.Body(), "code"), code) << w.Body();
  EXPECT_EQ(member(w.Body(), "detail"), detail) << w.Body();
}

// A server over a fake project: sign-in on with the administrator "admin", the user
// "runner" (read and plugins.run) and "viewer" (read only), or sign-in off.
struct PluginGuards : ::testing::Test {
  std::shared_ptr<FakeEngine> eng = std::make_shared<FakeEngine>();
  std::unique_ptr<Server> s;
  int calls = 0;

  void Make(bool auth, bool read_only) {
    if (auth) {
      users::File f;
      auto add = [&f](std::string name, std::string role, std::vector<std::string> allow) {
        users::User u{.Name = std::move(name), .Hash = *users::HashPassword("pw"), .Role = std::move(role),
                      .Allow = std::move(allow)};
        ASSERT_TRUE(f.Add(u));
      };
      add("admin", "admin", {});
      add("runner", "", {"read", "plugins.run"});
      add("viewer", "", {"read"});
      ASSERT_TRUE(users::Save(eng->Root(), f));
    }
    s = std::make_unique<Server>(Server::Options{.Engine = eng, .Auth = auth, .Key = std::string(kKey),
                                                 .ReadOnly = read_only});
  }
  std::string Cookie(const std::string& name) {
    auto f = users::Load(eng->Root());
    EXPECT_TRUE(f);
    const users::User* u = f ? f->Lookup(name) : nullptr;
    EXPECT_NE(u, nullptr);
    if (!u) return "";
    auto v = signSession(kKey, 1, name, base::Time::Now().Unix() + 3600, u->Fingerprint());
    EXPECT_TRUE(v);
    return "zar_session=" + v.value_or("");
  }
  // The innermost handler: counts its calls and answers the actor.
  net::Handler Inner() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      ++calls;
      w.Headers().Set("ETag", "W/\"" + std::to_string(calls) + "\"");
      w.Headers().Set("Content-Type", "application/json; charset=utf-8");
      (void)w.Write("{\"actor\":\"" + pluginActor(r) + "\",\"n\":" + std::to_string(calls) + "}\n");
    };
  }
  net::Recorder Run(const net::Handler& h, std::string method, std::string target, std::string cookie = "",
                    std::string_view remote = kLocal, std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request r = Req(method, target);
    r.RemoteAddr = std::string(remote);
    if (!cookie.empty()) r.Headers.Set("Cookie", cookie);
    for (auto& [k, v] : headers) r.Headers.Set(k, v);
    net::Recorder w;
    h(w, r);
    return w;
  }
};

TEST_F(PluginGuards, MutateRefusesInOrderOriginTransportIdentityReadOnlyCapability) {
  Make(/*auth=*/true, /*read_only=*/false);
  net::Handler h = pluginMutate(*s, Inner());
  const std::string admin = Cookie("admin");
  const std::vector<std::pair<std::string, std::string>> evil = {{"Origin", "http://evil"}};
  // The origin is tested first: even a remote, unsigned request meets it.
  expectProblem(Run(h, "POST", "/api/v1/plugins/stages", "", kRemote, evil), 403, "plugin.csrf_invalid",
                "origin does not match this server");
  // Plain HTTP from another host is refused with a valid admin session and no Origin.
  expectProblem(Run(h, "POST", "/api/v1/plugins/stages", admin, kRemote), 403, "plugin.remote_forbidden",
                "plugin mutations require loopback HTTP or TLS");
  expectProblem(Run(h, "POST", "/api/v1/plugins/stages", admin, "[2001:db8::1]:5"), 403, "plugin.remote_forbidden",
                "plugin mutations require loopback HTTP or TLS");
  expectProblem(Run(h, "POST", "/api/v1/plugins/stages"), 401, "plugin.unauthorized", "sign in");
  expectProblem(Run(h, "POST", "/api/v1/plugins/stages", Cookie("runner")), 403, "plugin.forbidden",
                "missing capability plugins.manage");
  EXPECT_EQ(calls, 0);
  // Loopback, with the server's own origin, over IPv6 loopback too.
  net::Recorder ok = Run(h, "POST", "/api/v1/plugins/stages", admin, "[::1]:5", {{"Origin", "http://127.0.0.1:7310"}});
  EXPECT_EQ(ok.Code(), 200) << ok.Body();
  EXPECT_EQ(member(ok.Body(), "actor"), "admin");
  EXPECT_EQ(ok.SentHeaders().Values("Set-Cookie").size(), 1u);  // the session is renewed

  // The run and bridge guards test the origin only: a remote caller passes.
  for (auto guard : {pluginRunMutate, bridgeMutate}) {
    net::Handler g = pluginProtect(*s, "plugins.run", guard(*s, Inner()));
    EXPECT_EQ(Run(g, "POST", "/api/v1/plugins/p/actions/a", admin, kRemote).Code(), 200);
    expectProblem(Run(g, "POST", "/api/v1/plugins/p/actions/a", admin, kRemote, evil), 403, "plugin.csrf_invalid",
                  "origin does not match this server");
  }
}

TEST_F(PluginGuards, ReadOnlyServerReadsWithPluginsRunAndRefusesEveryMutation) {
  Make(/*auth=*/true, /*read_only=*/true);
  net::Handler read = pluginProtect(*s, "plugins.manage", Inner());
  EXPECT_EQ(Run(read, "GET", "/api/v1/plugins/trust-store", Cookie("runner")).Code(), 200);
  expectProblem(Run(read, "GET", "/api/v1/plugins/trust-store", Cookie("viewer")), 403, "plugin.forbidden",
                "missing capability plugins.manage");
  expectProblem(Run(read, "GET", "/api/v1/plugins/trust-store"), 401, "plugin.unauthorized", "sign in");
  net::Handler write = pluginMutate(*s, Inner());
  // Identity comes before the read-only test.
  expectProblem(Run(write, "POST", "/api/v1/plugins/x/enable"), 401, "plugin.unauthorized", "sign in");
  for (const char* user : {"admin", "runner", "viewer"}) {
    expectProblem(Run(write, "POST", "/api/v1/plugins/x/enable", Cookie(user)), 403, "plugin.read_only_mode",
                  "server is read-only");
  }
  EXPECT_EQ(calls, 1);

  // With sign-in off a read-only server holds no plugins.manage, yet the reads stay open.
  Make(/*auth=*/false, /*read_only=*/true);
  calls = 0;
  EXPECT_EQ(Run(pluginProtect(*s, "plugins.manage", Inner()), "GET", "/api/v1/plugin-settings/x").Code(), 200);
  expectProblem(Run(pluginMutate(*s, Inner()), "PUT", "/api/v1/plugin-settings/x"), 403, "plugin.read_only_mode",
                "server is read-only");
  EXPECT_EQ(calls, 1);
}

TEST_F(PluginGuards, ProtectNamesTheRouteCapabilityAndCarriesTheIdentity) {
  Make(/*auth=*/true, /*read_only=*/false);
  expectProblem(Run(pluginProtect(*s, "plugins.run", Inner()), "GET", "/api/v1/plugins", Cookie("viewer")), 403,
                "plugin.forbidden", "missing capability plugins.run");
  // On a writable server plugins.manage is tested as declared.
  expectProblem(Run(pluginProtect(*s, "plugins.manage", Inner()), "GET", "/api/v1/plugins/trust-store",
                    Cookie("runner")),
                403, "plugin.forbidden", "missing capability plugins.manage");
  net::Recorder w = Run(pluginProtect(*s, "plugins.run", Inner()), "GET", "/api/v1/plugins", Cookie("runner"));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(member(w.Body(), "actor"), "runner");
}

TEST_F(PluginGuards, ReplayKeyForms) {
  Make(/*auth=*/false, /*read_only=*/false);
  auto store = std::make_shared<pluginIdempotency>();
  net::Handler h = pluginIdempotent(store, Inner());
  struct Case {
    std::string key;
    bool refused;
    bool recorded;
  };
  const Case cases[] = {
      {std::string(256, 'k'), false, true},
      {std::string(257, 'k'), true, false},
      {"a\tb", true, false},
      {"a\x7f" "b", true, false},
      {"caf\xc3\xa9", true, false},
      {"   ", false, false},  // blanks only: as if absent
      {"  inner key  ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    size_t before = store->size();
    int calls_before = calls;
    net::Recorder w = Run(h, "POST", "/api/v1/plugins/x/enable", "", kLocal, {{"Idempotency-Key", c.key}});
    if (c.refused) {
      expectProblem(w, 400, "plugin.invalid_input", "unusable Idempotency-Key");
      EXPECT_EQ(calls, calls_before);
    } else {
      EXPECT_EQ(w.Code(), 200);
      EXPECT_EQ(calls, calls_before + 1);
    }
    EXPECT_EQ(store->size(), before + (c.recorded ? 1 : 0));
  }
  // Surrounding blanks are trimmed before the key is used.
  Run(h, "POST", "/api/v1/plugins/x/enable", "", kLocal, {{"Idempotency-Key", "inner key"}});
  EXPECT_EQ(calls, 3);
}

TEST_F(PluginGuards, ReplayIsByteForByteAndKeyedByActorMethodPathAndAge) {
  Make(/*auth=*/true, /*read_only=*/false);
  base::Time now = base::Time::Date(2026, 10, 27, 2, 9, 32, 0);
  auto store = std::make_shared<pluginIdempotency>([&now] { return now; });
  net::Handler h = pluginMutate(*s, pluginIdempotent(store, Inner()));
  const std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "k-1"}};
  const std::string admin = Cookie("admin");

  net::Recorder first = Run(h, "POST", "/api/v1/plugins/x/enable", admin, kLocal, key);
  ASSERT_EQ(first.Code(), 200);
  net::Recorder again = Run(h, "POST", "/api/v1/plugins/x/enable", admin, kLocal, key);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(again.Code(), first.Code());
  EXPECT_EQ(again.Body(), first.Body());
  EXPECT_EQ(again.Headers().Get("ETag"), "W/\"1\"");
  EXPECT_EQ(again.Headers().Get("Content-Type"), "application/json; charset=utf-8");

  // Another path, another user, then the same request once 24 hours have passed.
  Run(h, "POST", "/api/v1/plugins/x/disable", admin, kLocal, key);
  EXPECT_EQ(calls, 2);
  users::File f = *users::Load(eng->Root());
  ASSERT_TRUE(f.Add({.Name = "ops", .Hash = *users::HashPassword("pw"), .Allow = {"plugins.manage"}}));
  ASSERT_TRUE(users::Save(eng->Root(), f));
  net::Recorder other = Run(h, "POST", "/api/v1/plugins/x/enable", Cookie("ops"), kLocal, key);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(member(other.Body(), "actor"), "ops");
  now = now.Add(std::chrono::hours(24));
  Run(h, "POST", "/api/v1/plugins/x/enable", admin, kLocal, key);
  EXPECT_EQ(calls, 3);  // exactly 24 hours: still replayed
  now = now.Add(std::chrono::seconds(1));
  Run(h, "POST", "/api/v1/plugins/x/enable", admin, kLocal, key);
  EXPECT_EQ(calls, 4);

  // A guard refusal runs no handler and stores nothing.
  size_t stored = store->size();
  Run(h, "POST", "/api/v1/plugins/x/rollback", admin, kLocal, {{"Idempotency-Key", "k-2"}, {"Origin", "http://evil"}});
  Run(h, "POST", "/api/v1/plugins/x/rollback", "", kLocal, {{"Idempotency-Key", "k-2"}});
  EXPECT_EQ(store->size(), stored);
  EXPECT_EQ(calls, 4);

  // A failure is replayed as it was answered, status and problem included.
  net::Handler failing = pluginIdempotent(store, [this](net::ResponseWriter& w, net::Request&) {
    ++calls;
    writePluginProblemCode(w, "plugin.digest_stale", "If-Match is not the current registry etag");
  });
  net::Recorder problem = Run(failing, "POST", "/api/v1/plugins/y/enable", "", kLocal, key);
  net::Recorder replayed = Run(failing, "POST", "/api/v1/plugins/y/enable", "", kLocal, key);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(replayed.Code(), 409);
  EXPECT_EQ(replayed.Body(), problem.Body());
  EXPECT_EQ(replayed.Headers().Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(replayed.Headers().Get("ETag"), "");
}

TEST(PluginProblems, EveryCodeTakesItsStatusFromTheOneMap) {
  const std::pair<std::string_view, int> cases[] = {
      {"plugin.grant_invalid", 400},      {"plugin.invalid_input", 400},     {"plugin.unauthorized", 401},
      {"plugin.forbidden", 403},          {"plugin.quarantined", 403},       {"plugin.csrf_invalid", 403},
      {"plugin.read_only_mode", 403},     {"plugin.remote_forbidden", 403},  {"plugin.capability_denied", 403},
      {"plugin.not_found", 404},          {"plugin.stage_not_found", 404},   {"plugin.release_not_found", 404},
      {"plugin.conflict", 409},           {"plugin.digest_stale", 409},      {"plugin.already_enabled", 409},
      {"plugin.already_installed", 409},  {"plugin.version_repacked", 409},  {"plugin.state_incompatible", 409},
      {"plugin.precondition_failed", 409}, {"plugin.stage_expired", 410},    {"plugin.limit_exceeded", 413},
      {"plugin.member_too_large", 413},   {"plugin.archive_too_large", 413}, {"plugin.expansion_exceeded", 413},
      {"plugin.internal", 500},           {"plugin.bad_archive", 422},       {"plugin.manifest_invalid", 422},
      {"plugin.timeout", 422},            {"plugin.worker_lost", 422},       {"plugin.not_enabled", 422},
      {"plugin.something_new", 422},      {"Plugin.Not_Found", 422},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(pluginProblemStatus(code), status) << code;
  // The action route differs in four codes only.
  EXPECT_EQ(pluginInvokeProblemStatus("plugin.timeout"), 504);
  EXPECT_EQ(pluginInvokeProblemStatus("plugin.not_enabled"), 503);
  EXPECT_EQ(pluginInvokeProblemStatus("plugin.worker_lost"), 503);
  EXPECT_EQ(pluginInvokeProblemStatus("plugin.invalid_input"), 422);
  EXPECT_EQ(pluginInvokeProblemStatus("plugin.stage_expired"), 410);
}

TEST(PluginProblems, ErrorsWithoutAPluginCodeNeverShowTheirText) {
  net::Recorder w;
  w.Headers().Set("Content-Type", "text/html");
  writePluginErr(w, Errorf("open /secret/db.sqlite: %s", "permission denied"));
  expectProblem(w, 500, "plugin.internal", "internal error");
  EXPECT_EQ(w.Body().find("secret"), std::string::npos);
  EXPECT_TRUE(w.Body().starts_with("{\"schema\":\"zar.plugin.problem/v1\",\"code\":\"plugin.internal\",\"title\":"))
      << w.Body();
  EXPECT_TRUE(w.Body().ends_with(",\"retryable\":false}\n")) << w.Body();

  net::Recorder refusal;
  writePluginErr(refusal, Errorf("wrapped: %w", plugincontract::IssueError("plugin.stage_expired", "stage token expired")));
  expectProblem(refusal, 410, "plugin.stage_expired", "stage token expired");
  net::Recorder invoke;
  writePluginInvokeErr(invoke, plugincontract::IssueError("plugin.timeout", "invoke deadline exceeded"));
  expectProblem(invoke, 504, "plugin.timeout", "invoke deadline exceeded");
}

struct Body {
  std::string Name;
  static constexpr auto JsonFields() { return json::Fields(json::Field("name", &Body::Name)); }
};

TEST(PluginBodies, DecodersRefuseUnknownMembersAndEmptyBodies) {
  auto decode = [](std::string body, bool allow_empty) {
    net::Request r = Req("POST", "/api/v1/plugins/x", std::move(body));
    Body b{.Name = "zero"};
    Status st = allow_empty ? decodePluginJSONAllowEmpty(r, b) : decodePluginJSON(r, b);
    return st ? b.Name : "error: " + st.error().Message();
  };
  EXPECT_TRUE(decode("", false).starts_with("error: ")) << decode("", false);
  EXPECT_EQ(decode(" \n\t", true), "zero");
  EXPECT_EQ(decode(R"({"name":"a"} trailing garbage)", false), "a");
  EXPECT_EQ(decode(R"({"NAME":"a"})", true), "a");
  EXPECT_EQ(decode(R"({"name":"a","extra":1})", false), "error: json: unknown field \"extra\"");
  EXPECT_EQ(decode(R"({"name":"a","extra":1})", true), "error: json: unknown field \"extra\"");
  // A body past the cap is cut there, so its JSON fails.
  EXPECT_TRUE(decode("{\"name\":\"" + std::string(kPluginBodyCap, 'a') + "\"}", false).starts_with("error: "));
}

TEST(PluginBodies, IfMatchIsExactAfterTrimming) {
  auto match = [](std::string header, std::string_view tag) {
    net::Request r = Req("POST", "/api/v1/plugins/x/enable");
    if (!header.empty()) r.Headers.Set("If-Match", header);
    return pluginIfMatch(r, tag);
  };
  EXPECT_TRUE(match(" W/\"3\" ", "W/\"3\""));
  EXPECT_FALSE(match("", "W/\"3\""));
  EXPECT_FALSE(match("\"3\"", "W/\"3\""));
  EXPECT_FALSE(match("w/\"3\"", "W/\"3\""));
  EXPECT_FALSE(match("*", "W/\"3\""));
  EXPECT_FALSE(match("W/\"3\", W/\"4\"", "W/\"3\""));
  EXPECT_FALSE(match("", ""));
}

}  // namespace
}  // namespace zar::server::plugin_guards_test
