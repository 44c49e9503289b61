// The rules every executable route shares, without an engine: the two executable
// guards in their chains, the problem replies and the error map, the source revision a
// request names, inspect contexts and Server-Timing entries, the cached inspect reply
// and the artifact's Content-Disposition.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "executable/manifest.h"
#include "fake_engine.h"
#include "files/index/errors.h"
#include "net/recorder.h"
#include "server/api/executable/executable_guards.h"
#include "server/api/executable/executable_problem.h"
#include "server/api/executable/executable_shared.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server::api::executable {
namespace {

using namespace std::chrono_literals;
using server::testing::FakeEngine;
using server::testing::Req;
namespace ex = zar::executable;

constexpr std::string_view kExecKey = "0123456789abcdef0123456789abcdef";

struct ExecutableGuards : ::testing::Test {
  std::shared_ptr<FakeEngine> eng = std::make_shared<FakeEngine>();
  std::unique_ptr<Server> s;
  int calls = 0;

  void Make(bool auth, bool read_only) {
    if (auth) {
      users::File f;
      auto add = [&f](std::string name, std::string role, std::vector<std::string> allow) {
        ASSERT_TRUE(f.Add({.Name = std::move(name), .Hash = *users::HashPassword("pw"), .Role = std::move(role),
                           .Allow = std::move(allow)}));
      };
      add("admin", "admin", {});
      add("player", "", {"read", "execute"});
      add("editor", "", {"read", "write"});
      add("storer", "", {"read", "write", "execute"});
      ASSERT_TRUE(users::Save(eng->Root(), f));
    }
    s = std::make_unique<Server>(Server::Options{.Engine = eng, .Auth = auth, .Key = std::string(kExecKey),
                                                 .ReadOnly = read_only});
  }
  std::string Cookie(const std::string& name) {
    auto f = users::Load(eng->Root());
    const users::User* u = f ? f->Lookup(name) : nullptr;
    EXPECT_NE(u, nullptr);
    if (!u) return "";
    return "zar_session=" + signSession(kExecKey, 1, name, base::Time::Now().Unix() + 3600, u->Fingerprint()).value();
  }
  net::Handler Inner() {
    return [this](net::ResponseWriter& w, net::Request&) {
      ++calls;
      w.WriteHeader(200);
    };
  }
  net::Recorder Run(const net::Handler& h, const std::string& method, const std::string& target,
                    const std::string& cookie = "") {
    net::Request r = Req(method, target);
    if (!cookie.empty()) r.Headers.Set("Cookie", cookie);
    net::Recorder w;
    h(w, r);
    return w;
  }
  static void ExpectText(const net::Recorder& w, int status, const std::string& text) {
    EXPECT_EQ(w.Code(), status) << w.Body();
    EXPECT_EQ(w.Body(), text + "\n");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  }
};

TEST_F(ExecutableGuards, RunNeedsTheIdentityOfProtectAndExecute) {
  Make(/*auth=*/true, /*read_only=*/false);
  net::Handler run = s->protect("read", protectExecutableRun(Inner()));
  ExpectText(Run(run, "POST", "/api/v1/executable/sessions"), 401, "unauthorized: sign in");
  ExpectText(Run(run, "POST", "/api/v1/executable/sessions", Cookie("editor")), 403,
             "forbidden: missing capability execute");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Run(run, "POST", "/api/v1/executable/sessions", Cookie("player")).Code(), 200);
  // Alone, with no protect before it, there is no identity to test.
  ExpectText(Run(protectExecutableRun(Inner()), "POST", "/api/v1/executable/sessions", Cookie("admin")), 401,
             "unauthorized: sign in");
  EXPECT_EQ(calls, 1);
}

TEST_F(ExecutableGuards, CheckpointStoreNeedsWriteAndExecuteAndIsAWrite) {
  Make(/*auth=*/true, /*read_only=*/false);
  net::Handler store = protectExecutableCheckpointStore(*s, Inner());
  ExpectText(Run(store, "POST", "/api/v1/executable/checkpoint"), 401, "unauthorized: sign in");
  ExpectText(Run(store, "POST", "/api/v1/executable/checkpoint", Cookie("player")), 403,
             "forbidden: missing capability write");
  ExpectText(Run(store, "POST", "/api/v1/executable/checkpoint", Cookie("editor")), 403,
             "forbidden: missing capability execute");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Run(store, "POST", "/api/v1/executable/checkpoint", Cookie("storer")).Code(), 200);
  EXPECT_EQ(calls, 1);
  bool logged = false;
  for (const std::string& line : eng->Events()) {
    logged = logged || (line.find("info write") == 0 && line.find("path=/api/v1/executable/checkpoint") !=
                                                            std::string::npos && line.find("user=storer") !=
                                                                                     std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST_F(ExecutableGuards, ReadOnlyRefusesTheStoreEvenToAnAdministrator) {
  Make(/*auth=*/true, /*read_only=*/true);
  ExpectText(Run(protectExecutableCheckpointStore(*s, Inner()), "POST", "/api/v1/executable/checkpoint",
                 Cookie("admin")),
             403, "server is read-only");
  EXPECT_EQ(Run(s->protect("read", protectExecutableRun(Inner())), "POST", "/api/v1/executable/sessions",
                Cookie("player"))
                .Code(),
            200);
}

TEST_F(ExecutableGuards, WithSignInOffEveryCallerMayRunAlsoReadOnly) {
  for (bool read_only : {false, true}) {
    Make(/*auth=*/false, read_only);
    EXPECT_EQ(Run(s->protect("read", protectExecutableRun(Inner())), "POST", "/api/v1/executable/sessions").Code(),
              200);
  }
  ExpectText(Run(protectExecutableCheckpointStore(*s, Inner()), "POST", "/api/v1/executable/checkpoint"), 403,
             "server is read-only");
  EXPECT_EQ(calls, 2);
}

std::string memberOf(const std::string& body, std::string_view name) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(name) : nullptr;
  return m && m->IsString() ? m->AsString() : "<none>";
}

TEST(ExecutableErrors, ProblemsAndTheErrorMap) {
  struct Case {
    Error err;
    int status;
    std::string type;  // "" for plain text
    std::string code;
  };
  const Case cases[] = {
      {ex::ProblemErr(ex::kProblemStaleSource, "changed", "abc"), 409, "problem", "stale-source"},
      {ex::ProblemErr(ex::kProblemStaleArtifacts, "changed"), 409, "problem", "stale-artifacts"},
      {ex::ProblemErr(ex::kProblemExecutionDisabled, "off"), 403, "problem", "execution-disabled"},
      {ex::ProblemErr(ex::kProblemLimit, "too big"), 422, "problem", "limit"},
      {ex::ProblemErr(ex::kProblemParse, "bad"), 422, "problem", "parse"},
      {ex::ProblemErr("something-new", "x"), 422, "problem", "something-new"},
      {Wrap(ex::ProblemErr(ex::kProblemParse, "bad"), "inspect"), 422, "problem", "parse"},
      {Wrap(files::ErrDestinationExists, "@home/out/x.bin"), 409, "problem", "overwrite"},
      {files::ErrNotFound, 404, "", ""},
      {Wrap(files::ErrIsDirectory, "g.tprev"), 404, "", ""},
      {files::ErrPathEscapes, 400, "", ""},
      {files::ErrReservedPath, 400, "", ""},
      {files::ErrProjectRoot, 400, "", ""},
      {Error("not a jpeg thumb"), 500, "", ""},
  };
  for (const Case& c : cases) {
    net::Recorder w;
    writeExecutableErr(w, c.err);
    EXPECT_EQ(w.Code(), c.status) << c.err.Message();
    if (c.type.empty()) {
      EXPECT_EQ(w.Body(), c.err.Message() + "\n");
      EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/problem+json; charset=utf-8");
    EXPECT_EQ(memberOf(w.Body(), "code"), c.code) << w.Body();
    EXPECT_EQ(memberOf(w.Body(), "type"), "urn:zar:executable-preview:" + c.code);
  }

  // A taken destination: its title, and its detail cut to 512 code points.
  net::Recorder cut;
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
    return s;
  }();
  writeExecutableErr(cut, Wrap(files::ErrDestinationExists, accents));
  EXPECT_EQ(memberOf(cut.Body(), "title"), "Destination exists");
  EXPECT_EQ(memberOf(cut.Body(), "detail"), accents.substr(0, 1024));
  EXPECT_EQ(cut.Body().find("sourceRevision"), std::string::npos);
  // Members in their order, a revision kept.
  net::Recorder stale;
  writeExecutableErr(stale, ex::ProblemErr(ex::kProblemStaleSource, "changed", "abc"));
  EXPECT_EQ(stale.Body(),
            R"({"type":"urn:zar:executable-preview:stale-source","title":")" +
                std::string(ex::ProblemTitle(ex::kProblemStaleSource)) +
                R"(","detail":"changed","code":"stale-source","sourceRevision":"abc"})" + "\n");
}

TEST(ExecutableRevision, BodyQueryAndIfMatchInTurn) {
  struct Case {
    std::string body_rev, body_sha, query, if_match;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" r1 ", "s1", "sourceRevision=q1", "\"m1\"", "r1"},
      {"   ", "s1", "sourceRevision=q1", "\"m1\"", "s1"},
      {"   ", " ", "sourceRevision=%20q1%20", "\"m1\"", "q1"},
      {"", "", "expectedSourceSHA256=q2", "\"m1\"", "q2"},
      {"", "", "sourceRevision=%20&expectedSourceSHA256=q2", "", "q2"},
      {"", "", "", "\"m1\"", "m1"},
      {"", "", "", "W/\"abc\"", "abc"},
      {"", "", "", "W/\"" + std::string(64, 'a') + "\"", std::string(64, 'a')},
      {"", "", "", " \"\"abc\"\" ", "abc"},
      {"", "", "", "*", std::nullopt},
      {"", "", "", " * ", std::nullopt},
      {"", "", "", "", std::nullopt},
      {"", "", "", "\"\"", std::nullopt},
  };
  for (const Case& c : cases) {
    net::Request r = Req("GET", "/api/v1/executable/artifact/g.tprev?" + c.query);
    if (!c.if_match.empty()) r.Headers.Set("If-Match", c.if_match);
    EXPECT_EQ(executableSourceRevision(r, bodySourceRevision(c.body_rev, c.body_sha)), c.want)
        << c.body_rev << "|" << c.query << "|" << c.if_match;
  }
}

TEST(ExecutableInspect, ContextTraceAndTaggedReply) {
  // A request without a deadline gets the limit; one with a deadline keeps its own.
  net::Request bare = Req("GET", "/api/v1/executable/inspect/g.tprev");
  auto limited = executableInspectContext(bare, 20ms);
  ASSERT_TRUE(limited.ctx.Deadline());
  EXPECT_TRUE(limited.ctx.WaitFor(10s));
  EXPECT_TRUE(limited.ctx.Err().error().Is(base::ErrDeadlineExceeded));
  auto own = base::WithTimeout(base::Context::Background(), 1h);
  net::Request bounded = Req("GET", "/api/v1/executable/inspect/g.tprev");
  bounded.SetContext(own.ctx);
  auto kept = executableInspectContext(bounded, 1ms);
  EXPECT_EQ(kept.ctx.Deadline(), own.ctx.Deadline());
  kept.cancel();
  EXPECT_FALSE(own.ctx.Done());
  own.cancel();
  limited.cancel();

  net::Recorder w;
  w.Headers().Set("Server-Timing", "earlier;dur=1.0");
  appendInspectTrace(w, 12340us, {.SQLite = 0ns, .Read = 1500us, .Merge = 0ns, .Wasm = 999ns});
  EXPECT_EQ(w.Headers().Get("Server-Timing"), "earlier;dur=1.0, inspect;dur=12.3, read;dur=1.5, wasm;dur=0.0");

  ex::Manifest m;
  m.Schema = std::string(ex::kManifestSchema);
  m.Provider.ID = "test-preview";
  m.Provider.Version = "test-build-1";
  m.Source.SHA256 = std::string(64, 'c');
  const std::string tag = ex::InspectETag(m);
  ASSERT_FALSE(tag.empty());
  for (const std::string& inm : {tag, std::string("*"), "W/" + tag, "\"other\", " + tag}) {
    net::Request r = Req("GET", "/api/v1/executable/inspect/g.tprev");
    r.Headers.Set("If-None-Match", inm);
    net::Recorder nm;
    writeExecutableInspectJSON(nm, r, m);
    EXPECT_EQ(nm.Code(), 304) << inm;
    EXPECT_EQ(nm.Body(), "");
    EXPECT_EQ(nm.SentHeaders().Get("ETag"), tag);
    EXPECT_EQ(nm.SentHeaders().Get("Cache-Control"), "private, no-cache");
  }
  net::Request fresh = Req("GET", "/api/v1/executable/inspect/g.tprev");
  fresh.Headers.Set("If-None-Match", "\"other\"");
  net::Recorder full;
  const std::string body = R"({"eligible":true})";
  writeExecutableInspectJSON(full, fresh, m, &body);
  EXPECT_EQ(full.Code(), 200);
  EXPECT_EQ(full.Body(), body + "\n");
  EXPECT_EQ(full.SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(ExecutableArtifact, ContentDispositionForms) {
  EXPECT_EQ(attachmentDisposition("_CON.txt"), "attachment; filename=_CON.txt");
  EXPECT_EQ(attachmentDisposition("a b.txt"), "attachment; filename=\"a b.txt\"");
  EXPECT_EQ(attachmentDisposition("say \"hi\".txt"), "attachment; filename=\"say \\\"hi\\\".txt\"");
  EXPECT_EQ(attachmentDisposition("d\xc3\xa9j\xc3\xa0 vu.bin"), "attachment; filename*=utf-8''d%C3%A9j%C3%A0%20vu.bin");
  EXPECT_EQ(attachmentDisposition("100%.txt\n"), "attachment; filename*=utf-8''100%25.txt%0A");
}

}  // namespace
}  // namespace zar::server::api::executable
