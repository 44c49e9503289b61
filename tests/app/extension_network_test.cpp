// Fetches for UI extensions against the loopback HTTPS feed peer standing in for public
// hosts: the URL checks, the grant checks before any connection and at every redirect,
// the byte limits, the spool of the bytes route and saves through binary transactions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../netfetch/feed_peer.h"
#include "app/extensions/extension_network.h"
#include "app/extensions/project_extensions.h"
#include "base/context.h"
#include "base/ids.h"
#include "config/config.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using netfetch::testpeer::FeedPeer;
using testing::ProjectTest;
using zar::testing::ReadFile;
using zar::testing::WriteFile;
namespace fs = std::filesystem;

const std::string kFeedsOrigin = "https://feeds.test";
const std::string kOtherOrigin = "https://other.test";

std::string fetchPattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

class ExtensionNetwork : public ProjectTest {
 protected:
  static void SetUpTestSuite() { peer_ = new FeedPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ProjectTest::SetUp();
    ASSERT_TRUE(peer_->ok());
    peer_->Install();
    peer_->Clear();
    // The spools go to a folder of this test, so what is left in it can be counted.
    spools_ = Outside("spools");
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", spools_.c_str(), 1);
    WriteFile(base::Join(root_, "_zar", "extensions", "notes", "manifest.json"),
              R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"N","version":"1.0","main":"main.js",)"
              R"("network_origins":["https://feeds.test","https://other.test"]})");
    WriteFile(base::Join(root_, "_zar", "extensions", "notes", "main.js"), "export default 1;\n");
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, "downloads")).has_value());
    reopen("");
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    net::testseam::Reset();
    ProjectTest::TearDown();
  }
  // Opens the engine again over config.toml holding config, with both hosts approved.
  void reopen(const std::string& config) {
    if (engine_) {
      ASSERT_TRUE(engine_->Close().has_value());
      engine_.reset();
    }
    WriteFile(base::Join(root_, ".zevarizov", "config.toml"), config);
    Open();
    auto st = engine_->Extensions().SetExtensionEnabledWithOrigins("notes", true, {kFeedsOrigin, kOtherOrigin}, true);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  ExtensionFetches& n() { return engine_->ExtensionNetwork(); }
  std::string bytesError(const std::string& url) {
    auto r = n().FetchExtensionBytes(base::Context::Background(), "notes", url);
    return r ? "" : r.error().Message();
  }
  std::vector<std::string> spoolsLeft() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(spools_)) out.push_back(e.path().filename());
    return out;
  }

  static FeedPeer* peer_;
  std::string spools_;
  std::string old_tmpdir_;
};

FeedPeer* ExtensionNetwork::peer_ = nullptr;

TEST_F(ExtensionNetwork, URLChecks) {
  const std::string head = kFeedsOrigin + "/";
  struct Case {
    std::string url;
    std::string want;  // the origin, or the refusal
    bool ok;
  } cases[] = {
      {head + std::string(2048 - head.size(), 'a'), kFeedsOrigin, true},
      {head + std::string(2049 - head.size(), 'a'), "URL is required and must be at most 2048 characters", false},
      {"", "URL is required and must be at most 2048 characters", false},
      {"https://feeds.test/?Token=1", "URL query parameter \"Token\" is not supported for public fetches", false},
      {"https://feeds.test/?a=1&API_KEY=2", "URL query parameter \"API_KEY\" is not supported for public fetches",
       false},
      {"https://feeds.test/?tokens=1", kFeedsOrigin, true},
      {"https://user@feeds.test/", "URL must be public HTTPS without user information or a fragment", false},
      {"https://feeds.test/#part", "URL must be public HTTPS without user information or a fragment", false},
      {"https://feeds.test/%zz", "URL must be public HTTPS without user information or a fragment", false},
      {"/relative/path", "URL must have an HTTPS origin", false},
      {"HTTPS://Feeds.Test:443/x", kFeedsOrigin, true},
  };
  for (const Case& c : cases) {
    auto r = n().validateExtensionFetch(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.url;
  }
  // The refusals come before any grant check or connection.
  EXPECT_EQ(bytesError("https://feeds.test/?token=1"), "URL query parameter \"token\" is not supported for public fetches");
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(ExtensionNetwork, GrantsAreCheckedBeforeConnectingAndAtEveryHop) {
  // Declared but no longer approved: refused without a connection.
  ASSERT_TRUE(engine_->Extensions().SetExtensionOrigins("notes", {kFeedsOrigin}, true).has_value());
  EXPECT_NE(bytesError(kOtherOrigin + "/feed/10"), "");
  EXPECT_TRUE(peer_->Requests().empty());
  // Never declared, and no extension of that id.
  EXPECT_NE(bytesError("https://mixed.test/feed/10"), "");
  auto missing = n().FetchExtensionBytes(base::Context::Background(), "ghost", kFeedsOrigin + "/feed/10");
  EXPECT_FALSE(missing.has_value());
  EXPECT_TRUE(peer_->Requests().empty());

  // Within the origin redirects are followed; to another origin never, granted or not.
  ASSERT_TRUE(engine_->Extensions().SetExtensionOrigins("notes", {kFeedsOrigin, kOtherOrigin}, true).has_value());
  auto followed = n().FetchExtensionBytes(base::Context::Background(), "notes", kFeedsOrigin + "/redirect/2/feed/10");
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_EQ((*followed)->Size, 10);
  EXPECT_EQ((*followed)->FinalURL, kFeedsOrigin + "/redirect/0/feed/10");
  peer_->Clear();
  EXPECT_NE(bytesError(kFeedsOrigin + "/loc/" + base::Base64UrlEncode(kOtherOrigin + "/feed/10")), "");
  EXPECT_EQ(peer_->Paths(), std::vector<std::string>{"/loc/" + base::Base64UrlEncode(kOtherOrigin + "/feed/10")});

  // A grant revoked while the fetch waits at a redirect stops it at the next hop.
  peer_->Clear();
  auto running = std::async(std::launch::async, [&] { return bytesError(kFeedsOrigin + "/gate/g1/feed/10"); });
  for (int i = 0; i < 3000 && peer_->Paths().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(peer_->Paths(), std::vector<std::string>{"/gate/g1/feed/10"});
  ASSERT_TRUE(engine_->Extensions().SetExtensionOrigins("notes", {kOtherOrigin}, true).has_value());
  peer_->OpenGate("g1");
  EXPECT_NE(running.get(), "");
  EXPECT_EQ(peer_->Paths(), std::vector<std::string>{"/gate/g1/feed/10"});
}

TEST_F(ExtensionNetwork, BytesAreSpooledPrivatelyAndDropped) {
  for (const char* route : {"/feed/70000", "/chunked/70000", "/close/70000"}) {
    auto r = n().FetchExtensionBytes(base::Context::Background(), "notes", kFeedsOrigin + route);
    ASSERT_TRUE(r.has_value()) << route << ": " << r.error().Message();
    ExtensionFetchedBytes& f = **r;
    EXPECT_EQ(f.Size, 70000) << route;
    EXPECT_EQ(f.ContentType, "text/plain");
    EXPECT_EQ(f.FinalURL, kFeedsOrigin + route);
    EXPECT_TRUE(fs::path(f.Path()).filename().string().starts_with("zar-extension-bytes-")) << f.Path();
    EXPECT_TRUE(f.Path().ends_with(".tmp"));
    EXPECT_EQ(fs::path(f.Path()).parent_path(), fs::path(spools_));
    struct stat st {};
    ASSERT_EQ(::fstat(f.File(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string got(70000, '\0');
    ASSERT_EQ(::read(f.File(), got.data(), got.size()), 70000);  // positioned at its start
    EXPECT_EQ(got, fetchPattern(70000));
  }
  EXPECT_TRUE(spoolsLeft().empty());

  EXPECT_EQ(bytesError(kFeedsOrigin + "/status/203"), "source returned HTTP 203");
  EXPECT_TRUE(spoolsLeft().empty());
}

TEST_F(ExtensionNetwork, ByteLimits) {
  struct Case {
    int64_t publicMax, binaryMax, bytes, save;
  } cases[] = {
      {0, 0, 33554432, 33554432},
      {-5, 0, 33554432, 33554432},
      {268435456, 0, 268435456, 268435456},
      {268435457, 0, 33554432, 33554432},
      {1000, 0, 1000, 1000},
      {5000, 2000, 5000, 2000},
      {5000, 9000, 5000, 5000},
      {0, -1, 33554432, 33554432},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.PublicDownloads.MaxBytes = c.publicMax;
    cfg.BinaryTransactions.MaxBytes = c.binaryMax;
    EXPECT_EQ(extensionFetchLimit(cfg, false), c.bytes) << c.publicMax << " " << c.binaryMax;
    EXPECT_EQ(extensionFetchLimit(cfg, true), c.save) << c.publicMax << " " << c.binaryMax;
  }

  reopen("[publicDownloads]\nmaxBytes = 1000\n");
  auto fits = n().FetchExtensionBytes(base::Context::Background(), "notes", kFeedsOrigin + "/close/1000");
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ((*fits)->Size, 1000);
  fits->reset();
  EXPECT_EQ(bytesError(kFeedsOrigin + "/close/1001"), "public response exceeds 1000-byte limit");
  EXPECT_EQ(bytesError(kFeedsOrigin + "/chunked/1001"), "public response exceeds 1000-byte limit");
  EXPECT_NE(bytesError(kFeedsOrigin + "/feed/1001"), "");  // refused on its declared length
  EXPECT_TRUE(spoolsLeft().empty());
}

TEST_F(ExtensionNetwork, SavesAreNewFilesWithProgress) {
  struct Report {
    std::string id, phase;
    int64_t received, total;
  };
  auto save = [&](const std::string& route, const std::string& path, std::vector<Report>* seen) {
    return n().FetchExtensionToFile(base::Context::Background(), "notes", kFeedsOrigin + route, path,
                                    [seen](std::string_view id, std::string_view phase, int64_t got, int64_t total) {
                                      if (seen) seen->push_back({std::string(id), std::string(phase), got, total});
                                    });
  };
  std::vector<Report> declared;
  auto [result, st] = save("/feed/3000", "downloads/declared.bin", &declared);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(result.Size, 3000);
  EXPECT_EQ(ReadFile(base::Join(root_, "downloads", "declared.bin")), fetchPattern(3000));
  ASSERT_FALSE(declared.empty());
  EXPECT_EQ(declared.back().phase, "complete");
  for (const Report& r : declared) EXPECT_EQ(r.total, 3000) << r.phase;
  EXPECT_EQ(declared.front().id.size(), 16u);

  std::vector<Report> undeclared;
  auto [r2, st2] = save("/chunked/3000", "downloads/chunked.bin/", &undeclared);
  ASSERT_TRUE(st2.has_value()) << st2.error().Message();
  EXPECT_EQ(ReadFile(base::Join(root_, "downloads", "chunked.bin")), fetchPattern(3000));
  bool receiving_without_total = false;
  for (const Report& r : undeclared) receiving_without_total |= r.phase == "receiving" && r.total == 0;
  EXPECT_TRUE(receiving_without_total);

  // Never over an existing file.
  WriteFile(base::Join(root_, "downloads", "kept.txt"), "mine\n");
  auto [r3, st3] = save("/feed/10", "downloads/kept.txt", nullptr);
  ASSERT_FALSE(st3.has_value());
  EXPECT_EQ(st3.error().Message(), "destination already exists");
  EXPECT_EQ(ReadFile(base::Join(root_, "downloads", "kept.txt")), "mine\n");

  auto [r4, st4] = save("/status/203", "downloads/s.bin", nullptr);
  ASSERT_FALSE(st4.has_value());
  EXPECT_EQ(st4.error().Message(), "public download returned HTTP 203");
  EXPECT_FALSE(fs::exists(base::Join(root_, "downloads", "s.bin")));
}

TEST_F(ExtensionNetwork, TheSmallerBinaryLimitStopsASave) {
  reopen("[binaryTransactions]\nmaxBytes = 2000\n");
  for (const char* route : {"/close/3000", "/feed/3000"}) {
    auto [r, st] = n().FetchExtensionToFile(base::Context::Background(), "notes", kFeedsOrigin + route, "downloads/big.bin");
    ASSERT_FALSE(st.has_value()) << route;
    EXPECT_FALSE(fs::exists(base::Join(root_, "downloads", "big.bin"))) << route;
  }
  auto [r, st] = n().FetchExtensionToFile(base::Context::Background(), "notes", kFeedsOrigin + "/close/2000", "downloads/fits.bin");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(r.Size, 2000);
}

}  // namespace
}  // namespace zar::app
