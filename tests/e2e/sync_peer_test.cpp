// Two real `zar serve` processes on loopback ports: the first serves a folder through a
// sync listener, the second holds an HTTP-folder remote on that listener's address and
// key and pushes into it and pulls from it through its own sync API.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "base/fsutil.h"
#include "served.h"

namespace zar::e2e {
namespace {

// The value of `key = "..."` in the table [table] of a config.toml text, or "".
std::string keyOfTable(const std::string& toml, const std::string& table) {
  const size_t at = toml.find("[" + table + "]\n");
  if (at == std::string::npos) return "";
  const size_t end = toml.find("\n[", at + 1);
  std::smatch m;
  const std::string body = toml.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return std::regex_search(body, m, std::regex("\nkey = \"([^\"]*)\"")) ? m[1].str() : "";
}

std::string idIn(const std::string& body) {
  std::smatch m;
  return std::regex_search(body, m, std::regex("\"id\":\"([0-9a-f]+)\"")) ? m[1].str() : "";
}

class SyncPeer : public ServedProject {
 protected:
  void TearDown() override {
    if (peer_port_ > 0) RunIn(peer_, {"serve", "stop"});
    ServedProject::TearDown();
  }
  zar::testing::TempDir peer_{"zar-sync-peer-"};
  int peer_port_ = 0;
};

TEST_F(SyncPeer, SecondInstancePushesIntoAListenerAndPullsFromIt) {
  zar::testing::WriteFile(dir_ / "docs/a.txt", "alpha");
  Serve();
  Reply listener = Post("/api/v1/sync/listeners", R"({"name":"team","path":"docs"})",
                        {{"Content-Type", "application/json"}});
  ASSERT_EQ(listener.status, 200) << listener.body;
  const std::string lid = idIn(listener.body);
  const std::string key = keyOfTable(zar::testing::ReadFile(dir_ / ".zevarizov/config.toml"), "sync.listeners." + lid);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(listener.body.find(key), std::string::npos);

  ASSERT_EQ(RunIn(peer_, {"init"}).code, 0);
  zar::testing::WriteFile(peer_ / "work/b.txt", "beta");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/sync/dumb/v1/" + lid;
  Ran add = RunIn(peer_, {"sync", "remote", "add", "--provider", "http-folder", "--name", "peer", "--endpoint", url});
  ASSERT_EQ(add.code, 0) << add.err;
  // The remote made its own key for an endpoint script; the operator copies the
  // listener's key over it.
  const std::filesystem::path cfg = peer_ / ".zevarizov/config.toml";
  std::string toml = zar::testing::ReadFile(cfg);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(toml, m, std::regex("\\[sync\\.credentials\\.([0-9a-f]+)\\]")));
  const std::string rid = m[1].str();
  const std::string own = keyOfTable(toml, "sync.credentials." + rid);
  ASSERT_FALSE(own.empty());
  toml.replace(toml.find("key = \"" + own + "\""), own.size() + 8, "key = \"" + key + "\"");
  zar::testing::WriteFile(cfg, toml);

  ASSERT_EQ(RunIn(peer_, {"scan"}).code, 0);
  peer_port_ = FreePort();
  ASSERT_GT(peer_port_, 0);
  Ran up = RunIn(peer_, {"serve", "-d", "--port", std::to_string(peer_port_)});
  ASSERT_EQ(up.code, 0) << up.err;
  const Headers json = {{"Content-Type", "application/json"}};
  Reply bind = Http(peer_port_, "POST", "/api/v1/sync/bindings",
                    json, R"({"remoteId":")" + rid + R"(","path":"work"})");
  ASSERT_EQ(bind.status, 200) << bind.body;
  const std::string bid = idIn(bind.body);

  Reply push = Http(peer_port_, "POST", "/api/v1/sync/push/" + bid, json);
  ASSERT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "docs/b.txt"), "beta");

  zar::testing::WriteFile(dir_ / "docs/c.txt", "gamma");
  Reply pull = Http(peer_port_, "POST", "/api/v1/sync/pull/" + bid, json);
  ASSERT_EQ(pull.status, 200) << pull.body;
  EXPECT_EQ(zar::testing::ReadFile(peer_ / "work/a.txt"), "alpha");
  EXPECT_EQ(zar::testing::ReadFile(peer_ / "work/c.txt"), "gamma");

  // A wrong key is refused by the listener, and the peer reports it as a failed run.
  toml = zar::testing::ReadFile(cfg);
  toml.replace(toml.find("key = \"" + key + "\""), key.size() + 8, "key = \"wrong\"");
  zar::testing::WriteFile(cfg, toml);
  RunIn(peer_, {"serve", "stop"});
  peer_port_ = FreePort();
  ASSERT_GT(peer_port_, 0);
  Ran again = RunIn(peer_, {"serve", "-d", "--port", std::to_string(peer_port_)});
  ASSERT_EQ(again.code, 0) << again.err;
  zar::testing::WriteFile(peer_ / "work/d.txt", "delta");
  Reply refused = Http(peer_port_, "POST", "/api/v1/sync/push/" + bid, json);
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "docs/d.txt"));
}


// A client that goes away while its push or pull runs cancels the run: it ends as a
// failed run at the file it had reached, with the cancellation in the progress record,
// and the one sync slot is free again.
TEST_F(SyncPeer, AClientThatDisconnectsCancelsItsPushAndPull) {
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    zar::testing::WriteFile(dir_ / ("docs/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt"),
                            "file " + std::to_string(i) + "\n");
  }
  zar::testing::TempDir remote("zar-sync-remote-");
  ASSERT_TRUE(base::MkdirAll(dir_ / "back"));
  Serve();
  const Headers json = {{"Content-Type", "application/json"}};
  Reply add = Post("/api/v1/sync/remotes",
                   R"({"name":"disk","provider":"folder","endpoint":")" + remote.Path() + R"("})", json);
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string rid = idIn(add.body);
  Reply bound = Post("/api/v1/sync/bindings", R"({"remoteId":")" + rid + R"(","path":"docs"})", json);
  ASSERT_EQ(bound.status, 200) << bound.body;
  const std::string docs = idIn(bound.body);
  Reply back = Post("/api/v1/sync/bindings", R"({"remoteId":")" + rid + R"(","path":"back"})", json);
  ASSERT_EQ(back.status, 200) << back.body;
  const std::string into = idIn(back.body);
  auto progress = [&] { return Get("/api/v1/sync/progress").body; };
  auto number = [](const std::string& body, const std::string& key) -> int64_t {
    std::smatch m;
    return std::regex_search(body, m, std::regex("\"" + key + "\":([0-9]+)")) ? std::stoll(m[1].str()) : -1;
  };
  auto remoteFiles = [&] {
    int64_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(remote.Path())) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  // Starts kind on binding, leaves once a few files are done, and answers the record the
  // run ended with.
  auto abandoned = [&](const std::string& kind, const std::string& binding) {
    const int fd = Connect(port_);
    EXPECT_GE(fd, 0);
    SendAll(fd, RequestText(port_, "POST", "/api/v1/sync/" + kind + "/" + binding, json, ""));
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < until;) {
      seen = progress();
      if (seen.find("\"running\":true") != std::string::npos && number(seen, "done") >= 10) break;
    }
    ::close(fd);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < until;) {
      seen = progress();
      if (seen.find("\"running\":false") != std::string::npos) break;
    }
    return seen;
  };

  const std::string pushed = abandoned("push", docs);
  EXPECT_NE(pushed.find("\"running\":false"), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("context canceled"), std::string::npos) << pushed;
  EXPECT_LT(number(pushed, "done"), kFiles) << pushed;
  EXPECT_LT(remoteFiles(), kFiles);

  // The slot is free: a push that stays to the end sends the rest.
  Reply full = Post("/api/v1/sync/push/" + docs, "", json);
  ASSERT_EQ(full.status, 200) << full.body;
  ASSERT_EQ(remoteFiles(), kFiles);

  const std::string pulled = abandoned("pull", into);
  EXPECT_NE(pulled.find("context canceled"), std::string::npos) << pulled;
  EXPECT_LT(number(pulled, "done"), kFiles) << pulled;
  int64_t local = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ / "back")) local += e.is_regular_file() ? 1 : 0;
  EXPECT_LT(local, kFiles);
}


// A pull through the server leaves the index as it left the folder: search finds what
// it wrote without a scan.
TEST_F(SyncPeer, AServedPullIsSearchableWithoutAScan) {
  zar::testing::WriteFile(dir_ / "docs/a.txt", "alpha\n");
  zar::testing::TempDir remote("zar-sync-remote-");
  Serve();
  const Headers json = {{"Content-Type", "application/json"}};
  Reply add = Post("/api/v1/sync/remotes",
                   R"({"name":"disk","provider":"folder","endpoint":")" + remote.Path() + R"("})", json);
  ASSERT_EQ(add.status, 200) << add.body;
  Reply bound = Post("/api/v1/sync/bindings", R"({"remoteId":")" + idIn(add.body) + R"(","path":"docs"})", json);
  ASSERT_EQ(bound.status, 200) << bound.body;
  const std::string bid = idIn(bound.body);
  ASSERT_EQ(Post("/api/v1/sync/push/" + bid, "", json).status, 200);
  std::string pushed;
  for (auto& e : std::filesystem::recursive_directory_iterator(remote.Path())) {
    if (e.path().filename() == "a.txt") pushed = e.path().string();
  }
  ASSERT_FALSE(pushed.empty());
  zar::testing::WriteFile(std::filesystem::path(pushed).parent_path() / "new.txt", "quokkazebra\n");
  Reply pulled = Post("/api/v1/sync/pull/" + bid, "", json);
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  Reply found = Get("/api/v1/search?q=quokkazebra");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("docs/new.txt"), std::string::npos) << found.body;
}

}  // namespace
}  // namespace zar::e2e
