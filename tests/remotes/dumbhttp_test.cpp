// The server side of the dumb HTTP folder protocol, served over a temporary folder by
// a loopback server and spoken to with raw requests: keys, operations, manifests and
// their limits, reads, writes and the paths each refuses.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "dumbpeer.h"
#include "remotes/httpfolder/dumbhttp.h"

namespace zar::remotes::dumbtest {
namespace {

std::string sha(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

std::string put(std::string_view path) { return "op=file&path=" + net::QueryEscape(path); }

class DumbHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start()); }
  net::TransferResponse get(std::string query) { return send(peer_, {.query = std::move(query)}); }
  net::TransferResponse putBody(std::string_view path, std::string body, std::string hash = "") {
    if (hash.empty()) hash = sha(body);
    return send(peer_, {.method = "PUT", .query = put(path), .headers = {{std::string(kSyncHashHeader), hash}},
                        .body = std::move(body)});
  }
  Manifest manifest() {
    auto resp = get("op=manifest");
    EXPECT_EQ(resp.Status, 200) << resp.Body;
    Manifest m;
    auto st = json::Decode(resp.Body, m);
    EXPECT_TRUE(st) << st.error().Message();
    return m;
  }
  static std::string err(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}"; }

  testing::TempDir dir_{"zar-dumb-"};
  DumbPeer peer_{Settings{.root = dir_.Path("served")}};
};

TEST_F(DumbHTTPTest, KeyIsCheckedBeforeAnything) {
  auto none = send(peer_, {.query = "op=nothing", .key = nullptr});
  EXPECT_EQ(none.Status, 401);
  EXPECT_EQ(none.Body, "{\"error\":\"unauthorized\"}") << "no newline after the error body";
  EXPECT_EQ(none.Headers.Get("Content-Type"), "application/json");
  const std::string half(kKey.substr(0, kKey.size() / 2));
  EXPECT_EQ(send(peer_, {.query = "op=info", .key = half.c_str()}).Status, 401);
  const std::string longer = std::string(kKey) + "x";
  EXPECT_EQ(send(peer_, {.query = "op=info", .key = longer.c_str()}).Status, 401);

  peer_.Change([](Settings& s) { s.key.clear(); });
  EXPECT_EQ(send(peer_, {.query = "op=info", .key = ""}).Status, 401);
  EXPECT_EQ(send(peer_, {.query = "op=info", .key = "anything"}).Status, 401);
}

TEST_F(DumbHTTPTest, OperationsAndMethods) {
  auto info = get("op=%20info%20");
  ASSERT_EQ(info.Status, 200);
  EXPECT_EQ(info.Body,
            "{\"protocol\":\"daz-odev-ezaz\",\"version\":1,\"read\":true,\"write\":true,\"maxPut\":33554432,"
            "\"hash\":\"sha256\"}\n");
  EXPECT_EQ(send(peer_, {.method = "PUT", .query = "op=info"}).Status, 200) << "info answers any method";
  struct Case {
    std::string method;
    std::string query;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"GET", "op=INFO", 400, err("bad op")}, Case{"GET", "", 400, err("bad op")},
                        Case{"GET", "op=list", 400, err("bad op")},
                        Case{"DELETE", "op=manifest", 400, err("bad method")},
                        Case{"DELETE", "op=file&path=a", 400, err("bad method")},
                        Case{"PUT", "op=file&path=a", 400, err("missing hash")}}) {
    auto resp = send(peer_, {.method = c.method, .query = c.query});
    EXPECT_EQ(resp.Status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(resp.Body, c.body) << c.method << " " << c.query;
  }

  peer_.Change([](Settings& s) { s.read = s.write = false; });
  EXPECT_EQ(get("op=info").Body.find("\"read\":false,\"write\":false") != std::string::npos, true);
  EXPECT_EQ(get("op=manifest").Body, err("read disabled"));
  EXPECT_EQ(get("op=file&path=a").Body, err("read disabled"));
  EXPECT_EQ(putBody("a", "x").Body, err("write disabled"));
}

TEST_F(DumbHTTPTest, EmptyOrNewScopedRootHasNoFiles) {
  peer_.Change([](Settings& s) { s.bucket = "new/sub"; });
  auto resp = get("op=manifest");
  ASSERT_EQ(resp.Status, 200) << resp.Body;
  EXPECT_EQ(resp.Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp.Body,
            "{\"protocol\":\"daz-odev-ezaz\",\"version\":1,\"revision\":"
            "\"sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b\",\"files\":null}\n");
  EXPECT_TRUE(base::Lstat(dir_.Path("served/new/sub"))->IsDir()) << "a manifest makes the scoped root";
}

TEST_F(DumbHTTPTest, ManifestListsRegularFilesUpToTheLimit) {
  const std::string root = dir_.Path("served");
  // Empty files made directly: an atomic write's flush to disk per file would take minutes.
  for (int d = 0; d < 10; ++d) ASSERT_TRUE(base::MkdirAll(root + "/d" + std::to_string(d)));
  for (size_t i = 0; i < kDumbHTTPMaxFiles; ++i) {
    const std::string path = root + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  // None of these counts.
  ASSERT_EQ(::symlink("d0/f0", (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("d1", (root + "/dirlink").c_str()), 0);
  testing::WriteFile(root + "/d2/.zar-tmp-123", "partial");
  testing::WriteFile(root + "/reserved.php", "<?php");
  peer_.Change([](Settings& s) { s.reserved = "reserved.php"; });
  Manifest m = manifest();
  ASSERT_EQ(m.Files.size(), kDumbHTTPMaxFiles);
  EXPECT_EQ(m.Files.front().Path, "d0/f0");
  EXPECT_EQ(m.Files.front().Hash, sha(""));
  EXPECT_TRUE(std::is_sorted(m.Files.begin(), m.Files.end(),
                             [](const ManifestFile& a, const ManifestFile& b) { return a.Path < b.Path; }));

  testing::WriteFile(root + "/one-more", "");
  auto over = get("op=manifest");
  EXPECT_EQ(over.Status, 413);
  EXPECT_EQ(over.Body, err("sync manifest too large"));
}

TEST_F(DumbHTTPTest, RelativePathForm) {
  const std::string segment(200, 'a');
  const std::string p1024 = segment + "/" + segment + "/" + segment + "/" + segment + "/" + std::string(220, 'b');
  ASSERT_EQ(p1024.size(), 1024u);
  EXPECT_TRUE(validateDumbHTTPRelPath(p1024));
  EXPECT_FALSE(validateDumbHTTPRelPath(p1024 + "c"));
  for (const char* good : {"a", "a/b.txt", ".hidden/x", "a..b/..c", "A/b"}) {
    EXPECT_TRUE(validateDumbHTTPRelPath(good)) << good;
  }
  for (std::string_view bad : {std::string_view(""), std::string_view("/a"), std::string_view("a/"),
                               std::string_view("a//b"), std::string_view("./a"), std::string_view("a/../b"),
                               std::string_view("a\\b"), std::string_view(".."), std::string_view("a\0b", 3)}) {
    auto st = validateDumbHTTPRelPath(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid sync path");
  }

  // Files exist at both lengths; only the one within the form is listed.
  testing::WriteFile(dir_.Path("served/" + p1024), "in");
  testing::WriteFile(dir_.Path("served/" + p1024.substr(0, 1023) + "cc"), "out");
  Manifest m = manifest();
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Path, p1024);
  EXPECT_EQ(putBody(p1024, "in").Status, 200);
  EXPECT_EQ(putBody(p1024 + "c", "x").Body, err("invalid sync path"));
}

TEST_F(DumbHTTPTest, PutBodyLimitAndHash) {
  const std::string max(static_cast<size_t>(kDumbHTTPMaxPut), 'm');
  EXPECT_EQ(putBody("max.bin", max).Status, 201);
  EXPECT_EQ(base::Lstat(dir_.Path("served/max.bin"))->size, kDumbHTTPMaxPut);
  auto over = putBody("over.bin", max + "x");
  EXPECT_EQ(over.Status, 413);
  EXPECT_EQ(over.Body, err("body too large"));
  EXPECT_FALSE(base::Exists(dir_.Path("served/over.bin")));

  std::string upper = "SHA256:" + base::Sha256Hex("caps");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(putBody("caps.txt", "caps", "  " + upper + " ").Status, 201);
  for (const std::string& wrong : std::vector<std::string>{base::Sha256Hex("bare"), "md5:" + base::Md5Hex("bare"), sha("other"), "junk"}) {
    auto resp = putBody("bare.txt", "bare", wrong);
    EXPECT_EQ(resp.Status, 409) << wrong;
    EXPECT_EQ(resp.Body, err("sync hash mismatch")) << wrong;
  }
  EXPECT_FALSE(base::Exists(dir_.Path("served/bare.txt")));
}

TEST_F(DumbHTTPTest, PutCreatesFoldersAndTellsNewFromReplaced) {
  auto first = putBody("new/sub/file.txt", "one");
  EXPECT_EQ(first.Status, 201);
  EXPECT_EQ(first.Body, "");
  EXPECT_EQ(putBody("new/sub/file.txt", "two").Status, 200);
  EXPECT_EQ(testing::ReadFile(dir_.Path("served/new/sub/file.txt")), "two");
  auto gotten = get("op=file&path=new/sub/file.txt");
  EXPECT_EQ(gotten.Status, 200);
  EXPECT_EQ(gotten.Body, "two");
  EXPECT_EQ(gotten.Headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(base::ReadDirNames(dir_.Path("served/new/sub")).value(), std::vector<std::string>{"file.txt"})
      << "no temporary file stays";
}

TEST_F(DumbHTTPTest, TemporaryAndReservedNames) {
  testing::WriteFile(dir_.Path("served/.zar-tmp-x"), "left by a killed put");
  EXPECT_EQ(putBody(".zar-tmp-x", "x").Body, err("invalid sync path"));
  EXPECT_EQ(putBody("sub/.zar-tmp-y", "y").Body, err("invalid sync path"));
  EXPECT_EQ(get("op=file&path=.zar-tmp-x").Body, "left by a killed put");
  peer_.Change([](Settings& s) { s.reserved = "endpoint.php"; });
  EXPECT_EQ(putBody("endpoint.php", "x").Body, err("invalid sync path"));
  EXPECT_EQ(testing::ReadFile(dir_.Path("served/.zar-tmp-x")), "left by a killed put");
  EXPECT_FALSE(base::Exists(dir_.Path("served/sub"))) << "a refused put touches nothing";
}

TEST_F(DumbHTTPTest, ReadsRefuseBadPathsAndServeOnlyRegularFiles) {
  testing::WriteFile(dir_.Path("served/a/f.txt"), "f");
  ASSERT_EQ(::symlink("a/f.txt", dir_.Path("served/link").c_str()), 0);
  for (const char* bad : {"a/../b", "/a", "a//b", "a%5Cb", ""}) {
    auto resp = get(std::string("op=file&path=") + bad);
    EXPECT_EQ(resp.Status, 400) << bad;
    EXPECT_EQ(resp.Body, err("invalid sync path")) << bad;
  }
  for (const char* absent : {"a", "link", "missing.txt", "a/f.txt/below", "none/x"}) {
    auto resp = get(std::string("op=file&path=") + absent);
    EXPECT_EQ(resp.Status, 404) << absent;
    EXPECT_EQ(resp.Body, err("not found")) << absent;
  }
}

TEST_F(DumbHTTPTest, BucketChoosesTheSubfolder) {
  testing::WriteFile(dir_.Path("served/x/in.txt"), "in x");
  testing::WriteFile(dir_.Path("served/top.txt"), "top");
  peer_.Change([](Settings& s) { s.bucket = "/x/"; });
  Manifest m = manifest();
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Path, "in.txt");
  EXPECT_EQ(get("op=file&path=in.txt").Body, "in x");

  for (const char* bucket : {"../x", "a/../../x", "x//y"}) {
    peer_.Change([&](Settings& s) { s.bucket = bucket; });
    EXPECT_EQ(get("op=manifest").Body, err("invalid remote bucket")) << bucket;
    EXPECT_EQ(get("op=file&path=in.txt").Body, err("invalid remote bucket")) << bucket;
    EXPECT_EQ(putBody("in.txt", "x").Body, err("invalid remote bucket")) << bucket;
  }
  EXPECT_FALSE(base::Exists(dir_.Path("x")));
}

TEST_F(DumbHTTPTest, PutOntoAFolderFailsAndKeepsIt) {
  testing::WriteFile(dir_.Path("served/dir/inner.txt"), "inner");
  auto resp = putBody("dir", "file over folder");
  EXPECT_EQ(resp.Status, 500);
  EXPECT_NE(resp.Body.find("\"error\":"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(dir_.Path("served/dir/inner.txt")), "inner");
  EXPECT_EQ(base::ReadDirNames(dir_.Path("served")).value(), std::vector<std::string>{"dir"});
}

TEST_F(DumbHTTPTest, RevisionFollowsTheFileList) {
  testing::WriteFile(dir_.Path("served/a.txt"), "abc");
  testing::WriteFile(dir_.Path("served/b/c.txt"), "c");
  const std::string r1 = manifest().Revision;
  EXPECT_EQ(manifest().Revision, r1);
  testing::WriteFile(dir_.Path("served/a.txt"), "abd");
  const std::string r2 = manifest().Revision;
  EXPECT_NE(r2, r1);
  ASSERT_EQ(::rename(dir_.Path("served/a.txt").c_str(), dir_.Path("served/a2.txt").c_str()), 0);
  const std::string r3 = manifest().Revision;
  EXPECT_NE(r3, r2);
  testing::WriteFile(dir_.Path("served/new.txt"), "");
  EXPECT_NE(manifest().Revision, r3);
}

TEST(DumbHTTPRevision, EncodesTheListAsCompactHtmlSafeJson) {
  EXPECT_EQ(ManifestRevision({}), sha("null"));
  const std::vector<ManifestFile> files{{"b\b\f\n<&>\u2028", 3, "sha256:x"}, {"a", 1, "h"}};
  EXPECT_EQ(ManifestRevision(files),
            sha("[{\"path\":\"b\\u0008\\u000c\\n\\u003c\\u0026\\u003e\\u2028\",\"size\":3,\"hash\":\"sha256:x\"},"
                "{\"path\":\"a\",\"size\":1,\"hash\":\"h\"}]"));
  const Manifest m = BuildManifest(files);
  EXPECT_EQ(m.Files.front().Path, "a") << "sorted";
  EXPECT_EQ(files.front().Path, "b\b\f\n<&>\u2028") << "the caller's list keeps its order";
  EXPECT_EQ(m.Revision, ManifestRevision({files[1], files[0]}));
}

// A link inside the served folder leads nowhere: neither reads nor writes pass it.
TEST_F(DumbHTTPTest, LinksOnTheWayAreRefused) {
  testing::TempDir elsewhere("zar-elsewhere-");
  elsewhere.Write("x", "outside");
  ASSERT_TRUE(base::MkdirAll(dir_.Path("served")));
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), dir_.Path("served/out").c_str()), 0);
  for (const char* path : {"out/x", "out/new/y"}) {
    EXPECT_EQ(get(std::string("op=file&path=") + path).Body, err("invalid sync path")) << path;
    EXPECT_EQ(putBody(path, "in").Body, err("invalid sync path")) << path;
  }
  EXPECT_EQ(testing::ReadFile(elsewhere / "x"), "outside");
  EXPECT_EQ(base::ReadDirNames(elsewhere.Path()).value(), std::vector<std::string>{"x"});
  auto resolved = resolveDumbHTTPPath({.root = dir_.Path("served")}, "", "out/x");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "invalid sync path");

  // The served folder itself may be reached through a link the settings name.
  ASSERT_EQ(::symlink(dir_.Path("served").c_str(), dir_.Path("alias").c_str()), 0);
  peer_.Change([&](Settings& s) { s.root = dir_.Path("alias"); });
  EXPECT_EQ(putBody("in/z", "z").Status, 201);
  EXPECT_EQ(testing::ReadFile(dir_.Path("served/in/z")), "z");
  EXPECT_EQ(manifest().Files.size(), 1u);
}

}  // namespace
}  // namespace zar::remotes::dumbtest
