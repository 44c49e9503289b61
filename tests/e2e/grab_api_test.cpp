// Web collections through the shipped binary: the grab routes of a real `zar serve`
// with curl (body limits before and inside the handler, the plain-text framing, the
// write guard's log, a read-only server, a reader without write) and a run the server
// starts, and `zar grab` itself. Sources are named by address literal only, which the
// shipped fetcher refuses at once without a name lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "base/filelock.h"
#include "base/fsutil.h"
#include "served.h"

namespace zar::e2e {
namespace {

const std::string kLoopback =
    R"({"schema":"zar.grab/v1","name":"News","sources":[{"id":"news","url":"https://127.0.0.1/feed.xml",)"
    R"("type":"rss","output":{"path":"feeds/news.json","format":"json"}}]})";
const std::string kRunID = "20270101T000000.000000000Z-0000000000000000";

struct Change {
  std::string method, target, body;
};
const std::vector<Change> kChanges = {
    {"PUT", "/api/v1/grab/collections/news", kLoopback},
    {"POST", "/api/v1/grab/collections/news/run", R"({"origins":["https://127.0.0.1"]})"},
    {"PUT", "/api/v1/grab/collections/news/schedule", ""},
    {"POST", "/api/v1/grab/collections/news/schedule/pause", ""},
    {"POST", "/api/v1/grab/collections/news/schedule/resume", ""},
    {"DELETE", "/api/v1/grab/collections/news/schedule", ""},
    {"POST", "/api/v1/grab/runs/" + kRunID + "/cancel", ""},
};
struct Read {
  std::string method, target, body;
  int status;
};
const std::vector<Read> kReads = {
    {"GET", "/api/v1/grab/collections", "", 200},
    {"POST", "/api/v1/grab/validate", kLoopback, 200},
    {"GET", "/api/v1/grab/runs", "", 200},
    {"GET", "/api/v1/grab/runs/" + kRunID, "", 404},
};

class GrabServed : public ServedProject {
 protected:
  // Runs zar in the project (or in cwd); its exit code and standard error, with its
  // standard output in out.
  Ran Zar(std::vector<std::string> args, std::string* out, const std::string& cwd = "") {
    args.insert(args.begin(), kServedZar);
    Ran r;
    *out = Tool(std::move(args), &r.code, cwd);
    r.err = ToolErr();
    return r;
  }
};

TEST_F(GrabServed, RoutesWithCurlAndARunOfTheServer) {
  Serve();
  // Declared past 1 MiB the core refuses before routing; sent chunked, the handler does.
  zar::testing::WriteFile(dir_ / "big.json", kLoopback + std::string(1048577 - kLoopback.size(), ' '));
  std::string declared = Curl({"-X", "POST", "--data-binary", "@big.json"}, "/api/v1/grab/validate");
  EXPECT_TRUE(declared.starts_with("HTTP/1.1 413")) << declared.substr(0, 200);
  EXPECT_EQ(BodyOf(declared), "request body too large\n");
  std::string chunked = Curl({"-X", "POST", "-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary",
                              "@big.json"},
                             "/api/v1/grab/validate");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413")) << chunked.substr(0, 200);
  EXPECT_EQ(BodyOf(chunked), "definition body exceeds 1 MiB\n");

  Reply saved = Http(port_, "PUT", "/api/v1/grab/collections/news", {}, kLoopback);
  ASSERT_EQ(saved.status, 200) << saved.body;
  Reply bad = Post("/api/v1/grab/collections/news/run", R"({"origins":[]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "run requires the confirmed source origin list\n");
  EXPECT_EQ(bad.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.Header("x-content-type-options"), "nosniff");

  // The server's run fails at once: the loopback literal is no public address.
  Reply started = Post("/api/v1/grab/collections/news/run", R"({"origins":["https://127.0.0.1"]})");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.Header("content-type"), "application/json; charset=utf-8");
  const size_t at = started.body.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << started.body;
  const std::string id = started.body.substr(at + 6, started.body.find('"', at + 6) - at - 6);
  Reply status;
  for (int i = 0; i < 1500; ++i) {
    status = Get("/api/v1/grab/runs/" + id);
    if (status.body.find("\"status\":\"failed\"") != std::string::npos) break;
    ::usleep(20000);
  }
  EXPECT_NE(status.body.find("\"status\":\"failed\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("source host resolves to a prohibited address"), std::string::npos) << status.body;

  // Error answers name project paths, never the folder the project lives in.
  const std::string folder = dir_.Path();
  Reply unsaved = Post("/api/v1/grab/collections/sched/run", R"({"origins":["https://example.org"]})");
  EXPECT_EQ(unsaved.status, 400);
  EXPECT_EQ(unsaved.body,
            "read .zizozaz definition: lstat _zizozaz/collections/sched.zizozaz: no such file or directory\n");
  for (const std::string& curled : {declared, chunked}) EXPECT_EQ(curled.find(folder), std::string::npos) << curled;
  for (const Reply& r : {bad, unsaved, status, Post("/api/v1/grab/validate", "{"),
                         Get("/api/v1/grab/runs/" + kRunID), Http(port_, "PUT", "/api/v1/grab/collections/sched/schedule", {}, "")}) {
    EXPECT_EQ(r.body.find(folder), std::string::npos) << r.body;
  }

  // Every request that reached a mutate handler is a "write" event of the project log.
  Reply canceled = Post("/api/v1/grab/runs/" + kRunID + "/cancel", "");
  EXPECT_EQ(canceled.status, 409);
  for (const std::string& want :
       {std::string("path=/api/v1/grab/collections/news "), "path=/api/v1/grab/runs/" + kRunID + "/cancel "}) {
    const std::string line = LogLine(want);
    ASSERT_FALSE(line.empty()) << want;
    EXPECT_NE(line.find(" info write "), std::string::npos) << line;
    EXPECT_NE(line.find("method="), std::string::npos) << line;
    EXPECT_NE(line.find("user="), std::string::npos) << line;
    EXPECT_NE(line.find("status="), std::string::npos) << line;
  }
}

TEST_F(GrabServed, AReadOnlyServerRefusesEveryChangeAndStillReads) {
  ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
  port_ = FreePort();
  Ran up = RunIn(dir_, {"serve", "-d", "--read-only", "--port", std::to_string(port_)});
  ASSERT_EQ(up.code, 0) << up.err;
  for (const Change& c : kChanges) {
    Reply got = Http(port_, c.method, c.target, {}, c.body);
    EXPECT_EQ(got.status, 403) << c.method << " " << c.target;
    EXPECT_EQ(got.body, "server is read-only\n") << c.target;
  }
  for (const Read& r : kReads) EXPECT_EQ(Http(port_, r.method, r.target, {}, r.body).status, r.status) << r.target;
}

// The files of the project tree and of its collection state, with their bytes; the
// index, logs and pid files of the serving session and the commands' captured output
// (err.txt, tool.out, tool.err) are left out.
std::map<std::string, std::string> watchedFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it);
       it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (rel.starts_with(".zevarizov/") && !rel.starts_with(".zevarizov/zizozaz/")) continue;
    if (rel == "err.txt" || rel.starts_with("tool.")) continue;
    if (it->is_regular_file(ec)) out[rel] = zar::testing::ReadFile(it->path());
  }
  return out;
}

// A due schedule runs at once when a server starts; a read-only server starts no
// scheduler, so through two of its passes nothing of the project changes.
TEST_F(GrabServed, AReadOnlyServerRunsNoScheduledCollection) {
  const std::string def = kLoopback.substr(0, kLoopback.size() - 1) + R"(,"schedule":{"interval":"5m"}})";
  zar::testing::WriteFile(dir_ / "_zizozaz/collections/news.zizozaz", def);
  const std::string schedules = dir_ / ".zevarizov/zizozaz/schedules.json";
  auto due = [&] {
    std::filesystem::create_directories(dir_ / ".zevarizov/zizozaz");
    zar::testing::WriteFile(schedules, R"([{"collectionId":"news","interval":"5m","origins":["https://127.0.0.1"],)"
                                       R"("enabled":true,"paused":false,"nextRun":"2020-01-01T00:00:00Z"}])");
  };
  ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);

  // A writing server runs it at its first pass.
  due();
  port_ = FreePort();
  ASSERT_EQ(RunIn(dir_, {"serve", "-d", "--port", std::to_string(port_)}).code, 0);
  std::string states;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       states.find("\"lastRun\"") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    states = zar::testing::ReadFile(schedules);
    if (states.find("\"lastRun\"") == std::string::npos) std::this_thread::yield();
  }
  EXPECT_NE(states.find("\"lastRun\""), std::string::npos) << states;
  ASSERT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);

  due();
  const auto before = watchedFiles(dir_.Path());
  port_ = FreePort();
  ASSERT_EQ(RunIn(dir_, {"serve", "-d", "--read-only", "--port", std::to_string(port_)}).code, 0);
  Reply list = Get("/api/v1/grab/collections");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"news\""), std::string::npos) << list.body;
  // The server says, as it starts its tasks, that it starts no scheduler: with none,
  // no pass can ever run, so the project is compared once that is said.
  const std::string log = dir_ / ".zevarizov/log/zar.log";
  bool said = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !said && std::chrono::steady_clock::now() < until;) {
    said = zar::testing::ReadFile(log).find("Scheduled collections do not run on a read-only server.") !=
           std::string::npos;
    if (!said) std::this_thread::yield();
  }
  EXPECT_TRUE(said) << zar::testing::ReadFile(log);
  ASSERT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);
  port_ = 0;
  const auto after = watchedFiles(dir_.Path());
  for (const auto& [path, bytes] : after) {
    EXPECT_TRUE(before.count(path) && before.at(path) == bytes) << "changed: " << path;
  }
  for (const auto& [path, bytes] : before) EXPECT_TRUE(after.count(path)) << "removed: " << path;
}

TEST_F(GrabServed, AReaderMayReadButNotChange) {
  const std::string pw = dir_ / "pw.txt";
  zar::testing::WriteFile(pw, "correct horse\n");
  ASSERT_EQ(RunIn(dir_, {"user", "add", "reader", "--allow", "read", "--password-stdin"}, pw).code, 0);
  Serve();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  Reply login = Http(port_, "POST", "/api/v1/login", {{"Origin", origin}, {"Content-Type", "application/json"}},
                     R"({"name":"reader","password":"correct horse"})");
  ASSERT_EQ(login.status, 204) << login.body;
  const std::string cookie = login.Header("set-cookie").substr(0, login.Header("set-cookie").find(';'));
  for (const Change& c : kChanges) {
    Reply got = Http(port_, c.method, c.target, {{"Cookie", cookie}}, c.body);
    EXPECT_EQ(got.status, 403) << c.target;
    EXPECT_EQ(got.body, "forbidden: missing capability write\n") << c.target;
  }
  for (const Read& r : kReads) {
    EXPECT_EQ(Http(port_, r.method, r.target, {{"Cookie", cookie}}, r.body).status, r.status) << r.target;
  }
}

TEST_F(GrabServed, TheGrabCommand) {
  std::string out;
  zar::testing::TempDir bare{"zar-grab-bare-"};
  Ran usage = Zar({"grab", "run"}, &out, bare.Path());
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: zar [--root PROJECT] grab validate|run FILE.zizozaz [--json]\n");

  zar::testing::WriteFile(dir_ / "news.zizozaz", kLoopback);
  Ran valid = Zar({"grab", "validate", "news.zizozaz"}, &out);
  EXPECT_EQ(valid.code, 0) << valid.err;
  EXPECT_EQ(out, "Valid .zizozaz collection \"News\" (1 sources). No network requests were made.\n");

  Ran run = Zar({"grab", "run", "news.zizozaz"}, &out);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(out.rfind("News: failed (1/1 sources)\n  news             failed     records=0 +0 ~0 -0 error=", 0), 0u)
      << out;
  EXPECT_NE(out.find("source host resolves to a prohibited address"), std::string::npos) << out;
  EXPECT_NE(run.err.find("news: fetching (0/1)\n"), std::string::npos) << run.err;

  // IPv4-compatible and other IPv6 forms of loopback are refused as prohibited before
  // any connection.
  for (const char* host : {"[::127.0.0.1]", "[::7f00:1]", "[::1]"}) {
    std::string def = kLoopback;
    def.replace(def.find("127.0.0.1"), 9, host);
    zar::testing::WriteFile(dir_ / "v6.zizozaz", def);
    Ran refused = Zar({"grab", "run", "v6.zizozaz"}, &out);
    EXPECT_EQ(refused.code, 1) << host;
    EXPECT_NE(out.find("source host resolves to a prohibited address"), std::string::npos) << host << ": " << out;
  }

  // Another process's run holds the run lock.
  auto held = base::FileLock::Acquire(dir_ / ".zevarizov/zizozaz/run.lock");
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  Ran busy = Zar({"grab", "run", "news.zizozaz", "--json"}, &out);
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.err, "zar: an Zizozaz collection is already running\n");
}

}  // namespace
}  // namespace zar::e2e
