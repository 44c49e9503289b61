// The PHP endpoint script: rendering (escaping, bucket form, refusals), and the rendered
// script checked by php -l and served by PHP's built-in server on 127.0.0.1, where the
// HTTP-folder transport pushes to it and pulls from it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/port_peer.h"
#include "../support/shell.h"
#include "../support/tempdir.h"
#include "remotes/dumbserver_php.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

constexpr const char* kPHP = "/usr/bin/php";

bool havePHP() { return ::access(kPHP, X_OK) == 0; }

// s as one single-quoted shell word.
std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string rendered(std::string_view key, std::string_view bucket) {
  auto s = RenderDumbserverPHP(key, bucket);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or("");
}

// What php -l says of text.
std::string lint(const testing::TempDir& dir, const std::string& text) {
  const std::string file = dir.Path("lint.php");
  testing::WriteFile(file, text);
  return testing::ShellOutput(std::string(kPHP) + " -l '" + file + "' 2>&1");
}

TEST(DumbserverPHPTest, RenderingEscapesAndRefuses) {
  const std::string s = rendered(" k'ey ", "\\a\\b\\");
  EXPECT_NE(s.find("define('ZAR_SYNC_KEY', 'k\\'ey');"), std::string::npos);
  EXPECT_NE(s.find("define('ZAR_BUCKET', 'a/b');"), std::string::npos);
  EXPECT_NE(s.find("define('ZAR_DATA_ROOT', __DIR__ . '/zar-data');"), std::string::npos);
  EXPECT_NE(s.find("define('ZAR_MAX_PUT', 33554432);"), std::string::npos);
  EXPECT_NE(rendered("k", "o'b").find("'o\\'b'"), std::string::npos);
  // A backslash is escaped before the quote, so no key can end the string.
  EXPECT_NE(rendered("a\\'b\\", "").find("'a\\\\\\'b\\\\'"), std::string::npos);
  EXPECT_NE(rendered("k", "").find("define('ZAR_BUCKET', '');"), std::string::npos);

  EXPECT_EQ(RenderDumbserverPHP(" ", "").error().Message(), "sync credentials missing");
  EXPECT_EQ(RenderDumbserverPHP("k", "a{{b").error().Message(), "endpoint script template incomplete");
  EXPECT_EQ(RenderDumbserverPHP("{{SYNC_KEY}}", "").error().Message(), "endpoint script template incomplete");

  if (!havePHP()) GTEST_SKIP() << "php is not installed";
  testing::TempDir dir;
  for (const auto& [key, bucket] : std::vector<std::pair<std::string, std::string>>{
           {"k'ey", "o'b"}, {"a\\'b\\", ""}, {"tail\\", "x\\"}, {"';phpinfo();//", "\\a\\b\\"}}) {
    const std::string out = lint(dir, rendered(key, bucket));
    EXPECT_NE(out.find("No syntax errors"), std::string::npos) << key << ": " << out;
  }
}

// The rendered script under php -S as nobody, with its zar-data folder beside it.
class DumbserverPHPServed : public SyncTest {
 protected:
  void SetUp() override {
    if (!havePHP()) GTEST_SKIP() << "php is not installed";
    SyncTest::SetUp();
    ASSERT_EQ(::chmod(site_.Path().c_str(), 0777), 0);
  }
  void serve(const std::string& key, const std::string& bucket = "") {
    testing::WriteFile(site_.Path("dumbserver.php"), rendered(key, bucket));
    ASSERT_TRUE(base::MkdirAll(data()).has_value());
    ASSERT_EQ(::chmod(data().c_str(), 0777), 0);
    const int port = testing::FreeLoopbackPort();
    const std::string cmd = "echo PORT " + std::to_string(port) + "; exec " + kPHP + " -S 127.0.0.1:" +
                            std::to_string(port) + " -t '" + site_.Path() + "'";
    ASSERT_TRUE(peer_.Start({"/bin/sh", "-c", cmd}, log_.Path("php.log")));
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/dumbserver.php";
    // The server prints nothing when it listens: wait until it answers.
    testing::ShellOutput("curl -s -o /dev/null --retry 60 --retry-delay 1 --retry-connrefused '" + url_ + "'");
  }
  std::string data() { return site_.Path("zar-data"); }
  // curl's status line and body for op with key.
  std::string call(const std::string& query, const std::string& key) {
    return testing::ShellOutput("curl -sS -m 60 -w ' %{http_code}' -H " + shq("X-Zar-Sync-Key: " + key) + " " +
                                shq(url_ + "?" + query));
  }
  std::shared_ptr<Blob> adapter(const std::string& key) {
    const Remote r{.ID = "r1", .Provider = "http-folder", .Endpoint = url_};
    auto a = OpenAdapter(project_.Path(), r, config::SyncCredential{.Key = key});
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }

  testing::TempDir site_{"zar-php-"};
  testing::TempDir log_{"zar-php-log-"};
  testing::PortPeer peer_;
  std::string url_;
};

TEST_F(DumbserverPHPServed, InfoManifestAndKey) {
  const std::string key = "a\\'b\\";
  serve(key);
  EXPECT_EQ(call("op=info", key),
            "{\"protocol\":\"daz-odev-ezaz\",\"version\":1,\"read\":true,\"write\":true,\"maxPut\":33554432,"
            "\"hash\":\"sha256\"} 200");
  EXPECT_EQ(call("op=manifest", key),
            "{\"protocol\":\"daz-odev-ezaz\",\"version\":1,\"revision\":\"sha256:"
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945\",\"files\":[]} 200");
  for (const std::string other : {"a\\\\'b\\\\", "a'b", "x"}) {
    EXPECT_EQ(call("op=info", other), "{\"error\":\"unauthorized\"} 401") << other;
  }
  EXPECT_EQ(call("op=frob", key), "{\"error\":\"bad op\"} 400");
  EXPECT_EQ(call("op=file&path=../x", key), "{\"error\":\"invalid sync path\"} 400");
}

TEST_F(DumbserverPHPServed, PushAndPullRoundTrip) {
  serve("the-key", "\\sub\\");
  project_.Write("docs/a.txt", "alpha");
  project_.Write("docs/deep/b.txt", "beta");
  auto a = adapter("the-key");
  ASSERT_TRUE(a);
  auto pushed = push(*a, binding_);
  ASSERT_TRUE(pushed.status) << pushed.status.error().Message();
  EXPECT_EQ(pushed.result.Uploaded, 2);
  EXPECT_EQ(testing::ReadFile(base::Join(data(), "sub/site/deep/b.txt")), "beta");

  testing::TempDir other;
  auto pulled = pullIntoNew(other, *a, binding_);
  ASSERT_TRUE(pulled.status) << pulled.status.error().Message();
  EXPECT_EQ(testing::ReadFile(other.Path("docs/a.txt")), "alpha");
  EXPECT_EQ(testing::ReadFile(other.Path("docs/deep/b.txt")), "beta");

  auto wrong = adapter("old-key");
  EXPECT_EQ(push(*wrong, binding_).status.error().Message(), "http-folder 401: unauthorized");
}

TEST_F(DumbserverPHPServed, ReadOnlyDataFolderFailsTheFirstPut) {
  serve("k");
  ASSERT_EQ(::chmod(data().c_str(), 0555), 0);
  EXPECT_NE(call("op=info", "k").find("\"write\":true"), std::string::npos);
  const std::string body = log_.Path("body");
  testing::WriteFile(body, "x");
  const std::string out = testing::ShellOutput(
      "curl -sS -m 60 -w ' %{http_code}' -X PUT --data-binary @" + body + " -H 'X-Zar-Sync-Key: k' -H "
      "'X-Zar-Sync-Hash: sha256:" + base::Sha256Hex("x") + "' '" + url_ + "?op=file&path=d/x.txt'");
  const bool named = out == "{\"error\":\"mkdir failed\"} 500" || out == "{\"error\":\"temp failed\"} 500" ||
                     out == "{\"error\":\"write failed\"} 500" || out == "{\"error\":\"rename failed\"} 500";
  EXPECT_TRUE(named) << out;
}

}  // namespace
}  // namespace zar::remotes::synctest
