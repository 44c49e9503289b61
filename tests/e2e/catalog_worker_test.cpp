// The catalogue worker of a real `zar serve` with the extractor guest in its plugin
// workers: a run started by the command beside the server is taken up, and a server
// killed with SIGKILL in the middle of the run leaves a run that the next server
// completes with every source indexed once; a file edited under the server then gets a
// change run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "../plugins/catalog_fixture.h"
#include "plugin_run.h"
#include "base/json.h"
#include "platform/process.h"
#include "ports.h"

namespace zar::e2e {
namespace catworker {
namespace {

using namespace std::chrono_literals;
using plugins::catalogtest::AddCatalogPlugin;
using plugins::catalogtest::PagedText;
using plugins::catalogtest::Provider;
using plugins::catalogtest::TextPath;

const std::string kZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";
constexpr int kFiles = 150;

class CatalogWorkerServed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kZar)) GTEST_SKIP() << "build the zar target first: " << kZar;
    ASSERT_EQ(zar({"init"}).first, 0);
    // About 70 KiB each: three pages, so the run is still going when it is killed.
    for (int i = 0; i < Files(); ++i) p_.dir.Write(TextPath("docs", i), PagedText(std::to_string(i), 70000));
    Prepare();
    AddCatalogPlugin(p_, {"text"});
    p_.dir.Write(".zevarizov/catalog-registry.json",
                 R"([{"id":"papers","provider_id":")" + Provider("text") +
                     R"(","scopes":{"home":["@home/docs"]},"enabled":true}])" "\n");
    auto [code, err] = zar({"scan"});
    ASSERT_EQ(code, 0) << err;
  }
  void TearDown() override {
    if (server_) (void)server_->Terminate(10s);
  }
  // The scoped files the project starts with, and what a fixture adds before the first scan.
  virtual int Files() const { return kFiles; }
  virtual void Prepare() {}
  // Runs zar in the project; its exit code and standard output (standard error on failure).
  std::pair<int, std::string> zar(std::vector<std::string> args) {
    PluginRan r = RunZar(p_, std::move(args));
    return {r.code, r.code == 0 ? r.out : r.err};
  }
  void serve() {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    platform::SpawnOptions opts{{kZar, "serve", "--port", std::to_string(port)},
                                {"PATH=/usr/bin:/bin"},
                                p_.dir.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(p_.dir / "serve.err")};
    auto child = platform::Spawn(std::move(opts));
    ASSERT_TRUE(child) << child.error().Message();
    server_.emplace(std::move(*child));
  }
  // The run's status as the command reads it.
  json::Value status() {
    auto [code, out] = zar({"catalog", "status", "papers", "--json"});
    if (code != 0) return json::Value();
    return json::Parse(out).value_or(json::Value());
  }
  static int64_t count(const json::Value& s, std::string_view key) {
    const json::Value* v = s.IsObject() ? s.Get(key) : nullptr;
    return v && v->AsInt64() ? *v->AsInt64() : -1;
  }
  static std::string text(const json::Value& s, std::string_view key) {
    const json::Value* v = s.IsObject() ? s.Get(key) : nullptr;
    return v && v->IsString() ? v->AsString() : "";
  }
  template <class F>
  json::Value waitFor(F done) {
    json::Value s;
    for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      s = status();
      if (done(s)) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }
  std::string sqlite(const std::string& sql) {
    const std::string db = p_.dir.Path(".zevarizov/catalogs/papers/index.sqlite");
    std::string out;
    if (FILE* p = ::popen(("sqlite3 -cmd '.timeout 30000' '" + db + "' \"" + sql + "\" 2>&1").c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  plugins::runtimetest::RuntimeProject p_;
  std::optional<platform::Child> server_;
};

TEST_F(CatalogWorkerServed, KilledMidRunAndRestartedIndexesEverySourceOnce) {
  // Started by the command with no server running: it waits.
  auto [code, out] = zar({"catalog", "run", "papers"});
  ASSERT_EQ(code, 0) << out;
  json::Value before = status();
  EXPECT_EQ(text(before, "state"), "running");
  EXPECT_EQ(count(before, "processed"), 0);

  serve();
  json::Value going = waitFor([](const json::Value& s) { return count(s, "processed") >= 5; });
  ASSERT_GE(count(going, "processed"), 5) << zar::testing::ReadFile(p_.dir / "serve.err");
  ASSERT_TRUE(server_->Kill(SIGKILL));
  (void)server_->Wait();
  server_.reset();
  const int64_t killed_at = count(status(), "processed");
  ASSERT_LT(killed_at, kFiles) << "the run ended before the kill; give it more files";

  serve();
  json::Value done = waitFor([](const json::Value& s) { return text(s, "state") == "complete"; });
  ASSERT_EQ(text(done, "state"), "complete") << json::Encode(done).value_or("")
                                             << zar::testing::ReadFile(p_.dir / "serve.err");
  EXPECT_EQ(count(done, "eligible"), kFiles);
  EXPECT_EQ(count(done, "processed"), kFiles);
  EXPECT_EQ(count(done, "failed"), 0);
  // Three pages of one item each per file, as a run never interrupted gives.
  EXPECT_EQ(count(done, "indexed_items"), 3 * kFiles);
  EXPECT_EQ(sqlite("SELECT count(*) FROM item WHERE attempt_id IN (SELECT active_attempt FROM source)"),
            std::to_string(3 * kFiles) + "\n");
  EXPECT_EQ(sqlite("SELECT count(*) FROM source WHERE status = 'indexed'"), std::to_string(kFiles) + "\n");
  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");

  // A scoped file edited while the server runs: a change run, and the new text is found.
  const std::string full_run = text(done, "id");
  p_.dir.Write(TextPath("docs", 0), "now about a zebra\n");
  // Any change of the volume starts a change run, and one for a file out of the scopes
  // (the server's own standard error is in the project) processes nothing: the wait is
  // for the run that took up the edit.
  json::Value changed = waitFor([&](const json::Value& s) {
    return text(s, "id") != full_run && text(s, "state") == "complete" && count(s, "processed") > 0;
  });
  EXPECT_EQ(text(changed, "state"), "complete") << json::Encode(changed).value_or("");
  EXPECT_EQ(count(changed, "processed"), 1);
  auto [found_code, found] = zar({"catalog", "search", "papers", "zebra", "--json"});
  EXPECT_EQ(found_code, 0);
  EXPECT_NE(found.find("f0000.txt"), std::string::npos) << found;
}


// Links among the sources, to a file and to a folder, beside a file over the provider's
// size limit: the run completes, no link becomes a source, the large file is the one
// failed row, and a link made later leaves the change run free to complete too.
class CatalogLinksServed : public CatalogWorkerServed {
 protected:
  int Files() const override { return 3; }
  void Prepare() override {
    p_.dir.Write("docs/big.txt", std::string((8 << 20) + 1024, 'a'));
    p_.dir.Write("other/inside.txt", "inside a linked folder\n");
    std::filesystem::create_symlink("f0000.txt", p_.dir.Path("docs/link.txt"));
    std::filesystem::create_directory_symlink("../other", p_.dir.Path("docs/folder-link"));
  }
};

TEST_F(CatalogLinksServed, LinksAreNoSourcesAndAnOverSizeFileFailsAlone) {
  serve();
  auto [code, out] = zar({"catalog", "run", "papers"});
  ASSERT_EQ(code, 0) << out;
  json::Value done = waitFor([](const json::Value& s) { return text(s, "state") == "complete"; });
  ASSERT_EQ(text(done, "state"), "complete") << json::Encode(done).value_or("")
                                             << zar::testing::ReadFile(p_.dir / "serve.err");
  EXPECT_EQ(count(done, "eligible"), 4);
  EXPECT_EQ(count(done, "failed"), 1);
  EXPECT_EQ(sqlite("SELECT path, state FROM queue WHERE state = 'failed'"), "@home/docs/big.txt|failed\n");
  EXPECT_EQ(sqlite("SELECT count(*) FROM queue WHERE path LIKE '%link%'"), "0\n");
  EXPECT_EQ(sqlite("SELECT count(*) FROM source WHERE path LIKE '%link%'"), "0\n");

  const std::string full_run = text(done, "id");
  std::filesystem::create_symlink("f0001.txt", p_.dir.Path("docs/later-link.txt"));
  auto [scanned, scan_out] = zar({"scan"});
  ASSERT_EQ(scanned, 0) << scan_out;
  json::Value changed = waitFor([&](const json::Value& s) {
    return text(s, "id") != full_run && text(s, "state") == "complete";
  });
  EXPECT_EQ(text(changed, "state"), "complete") << json::Encode(changed).value_or("");
  EXPECT_EQ(sqlite("SELECT count(*) FROM queue WHERE path LIKE '%link%'"), "0\n");
}

}  // namespace
}  // namespace catworker
}  // namespace zar::e2e
