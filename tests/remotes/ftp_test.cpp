// The FTP transport: endpoints and roots, the adapter over a scripted connection (folder
// creation, listing and its failures), and the live client against pyftpdlib (plain FTP,
// run as nobody) and vsftpd (explicit TLS, anonymous sign-in), both on 127.0.0.1.
#include "remotes/ftp/ftp.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../support/port_peer.h"
#include "../support/tempdir.h"
#include "base/hash.h"
#include "net/curl.h"
#include "net/testseam/testseam.h"
#include "remotes/pull.h"
#include "ftppeer.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

TEST(FTPEndpoint, HostPortTLSAndCanonicalForm) {
  struct Case {
    std::string in, hostPort;
    bool tls;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"ftp.example.test", "ftp.example.test:21", false, "ftp://ftp.example.test:21"},
      {"FTPS://host:2121", "host:2121", true, "ftps://host:2121"},
      {"ftp://[::1]", "[::1]:21", false, "ftp://[::1]:21"},
      {"  Ftp://user:pw@h.test:990/some/path?q  ", "h.test:990", false, "ftp://h.test:990"},
      {"ftps://h.test", "h.test:21", true, "ftps://h.test:21"},
  };
  for (const Case& c : cases) {
    auto ep = ParseFTPEndpoint(c.in);
    ASSERT_TRUE(ep) << c.in << ": " << ep.error().Message();
    EXPECT_EQ(ep->HostPort, c.hostPort) << c.in;
    EXPECT_EQ(ep->TLS, c.tls) << c.in;
    EXPECT_EQ(CanonicalFTPEndpoint(c.in).value_or(""), c.canonical) << c.in;
  }
  for (const std::string bad : {"", "   ", "ftp://", "ftps:///path"}) {
    auto ep = ParseFTPEndpoint(bad);
    ASSERT_FALSE(ep) << bad;
    EXPECT_TRUE(ep.error().Is(ErrInvalidEndpoint)) << bad << ": " << ep.error().Message();
  }
}

TEST(FTPEndpoint, BlankCredentialsFailWithoutNetworkAccess) {
  // Port 9 on a documentation address: any attempt to connect would hang or fail otherwise.
  Remote r{.Provider = "ftp", .Endpoint = "ftp://192.0.2.1:9", .Bucket = "b"};
  for (auto [user, pass] : {std::pair{"   ", "pw"}, std::pair{"u", ""}}) {
    auto a = DialFTP(user, pass, r);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "sync credentials missing");
  }
}

// A connection over folders in memory that records every call.
class ScriptedClient final : public ftpClient {
 public:
  Result<std::vector<ftpListing>> List(const base::Context&, std::string_view path) override {
    calls.push_back("LIST " + std::string(path));
    auto it = folders.find(std::string(path));
    if (refused.contains(std::string(path)) || it == folders.end()) {
      return Fail(Error::Of(ftpRefusal{.Code = 550, .What = "ftp: LIST " + std::string(path), .Reply = "550 No"}));
    }
    if (broken.contains(std::string(path))) return Fail("ftp: connection reset");
    return it->second;
  }
  Status MakeDir(const base::Context&, std::string_view path) override {
    calls.push_back("MKD " + std::string(path));
    return Fail("550 exists");
  }
  Status Quit() override {
    calls.push_back("QUIT");
    return {};
  }
  Status Retr(const base::Context&, std::string_view path, Sink& sink) override {
    calls.push_back("RETR " + std::string(path));
    return sink.Write(files[std::string(path)]);
  }
  Status Stor(const base::Context&, std::string_view path, Reader& r) override {
    calls.push_back("STOR " + std::string(path));
    std::string all;
    char buf[3];
    for (;;) {
      const size_t n = ZAR_TRY(r.Read(buf, sizeof buf));
      if (n == 0) break;
      all.append(buf, n);
    }
    files[std::string(path)] = all;
    return {};
  }

  std::vector<std::string>& calls;
  std::map<std::string, std::vector<ftpListing>> folders;
  std::set<std::string> refused;  // listed by their parent, but their own listing is a 550
  std::set<std::string> broken;
  std::map<std::string, std::string> files;

  explicit ScriptedClient(std::vector<std::string>& log) : calls(log) {}
};

class FTPAdapterTest : public ::testing::Test {
 protected:
  FTP& adapter(std::string root) {
    auto c = std::make_unique<ScriptedClient>(calls_);
    client_ = c.get();
    ftp_ = std::make_unique<FTP>(std::move(c), slashTrim(root));
    return *ftp_;
  }
  std::vector<std::string> calls_;
  ScriptedClient* client_ = nullptr;
  std::unique_ptr<FTP> ftp_;
};

TEST_F(FTPAdapterTest, RootsKeysAndRemotePaths) {
  EXPECT_EQ(slashTrim("/"), "");
  EXPECT_EQ(slashTrim(""), "");
  EXPECT_EQ(slashTrim("\\backup\\2024/"), "backup/2024");
  FTP& a = adapter("\\backup\\2024/");
  EXPECT_EQ(a.remotePath("x/y.txt"), "backup/2024/x/y.txt");
  EXPECT_EQ(a.remotePath(""), "backup/2024");
  EXPECT_EQ(a.keyFromRemote("backup/2024/x/y.txt"), "x/y.txt");
  EXPECT_EQ(a.keyFromRemote("backup/2024"), "");
  EXPECT_EQ(a.keyFromRemote("backup/20245/z"), "") << "outside the root";
  FTP& top = adapter("/");
  EXPECT_EQ(top.remotePath("/k.txt"), "k.txt");
}

TEST_F(FTPAdapterTest, PutMakesEachParentOnceStreamsAndAnswersTheMd5) {
  FTP& a = adapter("backup");
  for (const PutCond& cond : {PutCond{}, PutCond{.IfNoneMatch = "*"}}) {
    BytesReader r("hello, ftp");
    auto etag = a.Put({}, "ignored", "a/b/c.txt", r, 999, cond);
    ASSERT_TRUE(etag) << etag.error().Message();
    EXPECT_EQ(*etag, base::Md5Hex("hello, ftp"));
  }
  BytesReader r("x");
  ASSERT_TRUE(a.Put({}, "", "a/d.txt", r, 1, {}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"MKD backup", "MKD backup/a", "MKD backup/a/b", "STOR backup/a/b/c.txt",
                                               "STOR backup/a/b/c.txt", "STOR backup/a/d.txt"}));
  EXPECT_EQ(client_->files["backup/a/b/c.txt"], "hello, ftp");

  FTP& b = adapter("a/b");  // the first adapter has said QUIT as it went
  calls_.clear();
  ASSERT_TRUE(b.EnsureBucket({}, ""));
  EXPECT_EQ(calls_, (std::vector<std::string>{"MKD a", "MKD a/b"}));
  ASSERT_TRUE(b.Close());
  ASSERT_TRUE(b.Close());
  EXPECT_EQ(calls_.back(), "QUIT");
}

TEST_F(FTPAdapterTest, ListingWalksDepthFirstAndOnlyAMissingFolderIsEmpty) {
  FTP& a = adapter("r");
  client_->folders["r/docs"] = {{"x.txt", false, 3}, {"sub", true, 0}, {".zar-sync-0af3", false, 9}, {"z.txt", false, 1}};
  client_->folders["r/docs/sub"] = {{"y.txt", false, 5}};
  client_->folders["r"] = {{"docs", true, 0}, {"locked", true, 0}};
  client_->folders["."] = {{"r", true, 0}};
  client_->refused.insert("r/locked");

  auto listed = a.List({}, "", "docs");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<ListedObject>{{"docs/x.txt", 3, ""}, {"docs/sub/y.txt", 5, ""}, {"docs/z.txt", 1, ""}}));

  // Absent at any level: an empty remote.
  for (const std::string prefix : {"nothing", "nothing/deeper"}) {
    auto none = a.List({}, "", prefix);
    ASSERT_TRUE(none) << prefix << ": " << none.error().Message();
    EXPECT_TRUE(none->empty()) << prefix;
  }
  // There but unreadable, as the prefix or met during the walk: the refusal.
  auto locked = a.List({}, "", "locked");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "ftp: LIST r/locked: 550 No");
  auto walked = a.List({}, "", "");
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().Message(), "ftp: LIST r/locked: 550 No");
  // A broken connection is never an empty folder.
  client_->broken.insert("r/docs/sub");
  auto cut = a.List({}, "", "docs");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "ftp: connection reset");
}

TEST(FTPListings, MLSDAndTheUnixAndDOSFormsOfLIST) {
  const auto mlsd = parseMLSD(
      "type=cdir;modify=20240101000000; .\r\ntype=pdir; ..\r\ntype=dir;modify=1; sub dir\r\n"
      "type=file;size=42;modify=1; a b.txt\r\nType=OS.unix=slink:/x;size=7; link\r\n");
  EXPECT_EQ(mlsd.size(), 3u);
  ASSERT_GE(mlsd.size(), 3u);
  EXPECT_TRUE(mlsd[0].Dir);
  EXPECT_EQ(mlsd[0].Name, "sub dir");
  EXPECT_EQ(mlsd[1].Name, "a b.txt");
  EXPECT_EQ(mlsd[1].Size, 42);
  EXPECT_FALSE(mlsd[2].Dir) << "a symbolic link is a file";

  const auto list = parseLIST(
      "total 12\r\n"
      "drwxr-xr-x    2 65534    65534        4096 Dec 17 16:00 a folder\r\n"
      "-rw-r--r--    1 ftp      ftp    524288000 Jan  1  2024 big.bin\r\n"
      "lrwxrwxrwx    1 0 0 3 Feb  2 10:00 ln -> big.bin\r\n"
      "-rw-r--r-- 1 owner 17 Mar 3 09:15 nogroup.txt\r\n"
      "drwxr-xr-x    2 0 0 4096 Dec 17 16:00 .\r\n"
      "01-16-24  10:22AM       <DIR>          Dos Folder\r\n"
      "01-16-24  10:22AM                 1234 dos file.txt\r\n");
  const std::vector<std::tuple<std::string, bool, int64_t>> want = {
      {"a folder", true, 4096}, {"big.bin", false, 524288000}, {"ln", false, 3},
      {"nogroup.txt", false, 17}, {"Dos Folder", true, 0},      {"dos file.txt", false, 1234}};
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i].Name, std::get<0>(want[i]));
    EXPECT_EQ(list[i].Dir, std::get<1>(want[i])) << list[i].Name;
    if (!list[i].Dir) {
      EXPECT_EQ(list[i].Size, std::get<2>(want[i])) << list[i].Name;
    }
  }
}

// A Unix LIST date is the only change time a server without MLSD gives: read to the
// minute as UTC, the year of a date without one being the one that is not in the future.
TEST(FTPListings, UnixListDatesReadToTheMinute) {
  const int64_t now = 1797724800;  // 2026-12-20T00:00:00Z
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"Dec 17 16:00", 1797523200},  // 2026-12-17T16:00:00Z
      {"Dec 20 10:00", 1797760800},  // within a day ahead (a server ahead of us): this year
      {"Dec 31 10:00", 1767175200},  // later than that: last year's
      {"Jan  1  2024", 1704067200},
      {"Dec 17 25:00", 0},
  };
  for (const auto& [date, want] : cases) {
    auto got = parseLIST("-rw-r--r--    1 ftp      ftp          5 " + date + " a.txt\r\n", now);
    ASSERT_EQ(got.size(), 1u) << date;
    EXPECT_EQ(got[0].Modified, want) << date;
  }
  EXPECT_EQ(parseLIST("01-16-24  10:22AM                 1234 dos file.txt\r\n", now)[0].Modified, 0);
}

class FTPPeerTest : public SyncTest {
 protected:
  void SetUp() override {
    if (!havePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is missing (scripts/deps.sh)";
    SyncTest::SetUp();
    ASSERT_TRUE(peer_.Start());
    remote_ = Remote{.ID = "r1", .Name = "r", .Provider = "ftp", .Endpoint = peer_.Endpoint(), .Bucket = "backup"};
  }
  std::shared_ptr<Blob> open(const std::string& password = "secret") {
    auto a = OpenAdapter(project_.Path(), remote_, config::SyncCredential{.Username = "sync", .Password = password});
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  std::vector<std::string> keys(Blob& a, const std::string& prefix) {
    auto listed = a.List({}, "", prefix);
    EXPECT_TRUE(listed) << listed.error().Message();
    std::vector<std::string> out;
    for (const auto& o : listed.value_or(std::vector<ListedObject>{})) {
      EXPECT_EQ(o.ETag, "") << o.Key;
      out.push_back(o.Key);
    }
    return out;
  }

  PyFTPPeer peer_;
};

TEST_F(FTPPeerTest, PutListGetAndEnsureBucket) {
  auto a = open();
  ASSERT_TRUE(a);
  BytesReader r("payload");
  auto etag = a->Put({}, "", "a/b/c.txt", r, 7, PutCond{.IfMatch = "whatever"});
  ASSERT_TRUE(etag) << etag.error().Message();
  EXPECT_EQ(*etag, base::Md5Hex("payload"));
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/backup/a/b/c.txt"), "payload");
  EXPECT_EQ(a->Get({}, "", "a/b/c.txt").value_or("?"), "payload");
  auto missing = a->Get({}, "", "a/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("550"), std::string::npos) << missing.error().Message();

  for (const std::string k : {"docs/x.txt", "docs/sub/y.txt"}) {
    BytesReader b(k);
    ASSERT_TRUE(a->Put({}, "", k, b, 0, {}));
  }
  // The server's own order (a folder's listing is not sorted), sub's files at sub's place.
  const auto docs = keys(*a, "docs");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_NE(std::find(docs.begin(), docs.end(), "docs/sub/y.txt"), docs.end());
  EXPECT_TRUE(keys(*a, "nowhere/deep").empty());

  remote_.Bucket = "backup/docs";
  auto b = open();
  ASSERT_TRUE(b->EnsureBucket({}, ""));
  EXPECT_TRUE(CloserOf(*b)->Close());
  EXPECT_TRUE(CloserOf(*a)->Close());
  // Nothing of the uploads' temporary files is left.
  EXPECT_EQ(std::system(("test -z \"$(find " + peer_.Root() + " -name '.zar-sync-*')\"").c_str()), 0);
}

TEST_F(FTPPeerTest, RemoteChangesArePulledAndNeverPushedOver) {
  auto a = open();
  ASSERT_TRUE(a);
  remoteChangesAreNoticed(*a, [&](const std::string& key, const std::string& bytes) {
    rewriteServerFile(peer_.Root() + "/backup/" + key, bytes);
  });
}

TEST_F(FTPPeerTest, PushAndPullRoundTripOverOneConnection) {
  project_.Write("docs/a.txt", "alpha");
  project_.Write("docs/sub/deeper/b.txt", "beta");
  project_.Write("docs/with space ü.txt", "odd");
  auto a = open();
  ASSERT_TRUE(a);
  auto out = push(*a, binding_);
  ASSERT_TRUE(out.status) << errText(out.status);
  EXPECT_EQ(out.result.Uploaded, 3);
  ASSERT_TRUE(CloserOf(*a)->Close());
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/backup/site/sub/deeper/b.txt"), "beta");

  testing::TempDir other("zar-sync-other-");
  auto b = open();
  auto pulled = pullIntoNew(other, *b, binding_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(pulled.result.Downloaded, 3);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/with space ü.txt")), "odd");
  EXPECT_EQ(testing::ReadFile(other.Path("docs/sub/deeper/b.txt")), "beta");
  const std::string log = peer_.Log();
  size_t sessions = 0;
  for (size_t at = 0; (at = log.find("FTP session opened", at)) != std::string::npos; ++at) ++sessions;
  EXPECT_EQ(sessions, 2u) << "one control connection per adapter";
}

TEST_F(FTPPeerTest, AServerThatWillNotRenameOntoAFileHasTheTargetDeletedFirst) {
  peer_.Stop();
  ASSERT_TRUE(peer_.Start(0, true));
  remote_.Endpoint = peer_.Endpoint();
  auto a = open();
  ASSERT_TRUE(a);
  expectPutReplaces(*a, peer_.Root() + "/backup/k/file.txt");
  EXPECT_TRUE(CloserOf(*a)->Close());
  EXPECT_EQ(std::system(("test -z \"$(find " + peer_.Root() + " -name '.zar-sync-*')\"").c_str()), 0);
}

TEST_F(FTPPeerTest, AWrongPasswordFailsWithTheServersReplyAndWritesNothing) {
  auto a = OpenAdapter(project_.Path(), remote_, config::SyncCredential{.Username = "sync", .Password = "wrong"});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("ftp: login: 530 ")) << a.error().Message();
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + peer_.Root() + ")\"").c_str()), 0);
}

TEST_F(FTPPeerTest, AnUnreadableRootFailsTheListingWithTheServersReply) {
  ASSERT_EQ(::mkdir((peer_.Root() + "/backup").c_str(), 0755), 0);
  testing::GiveToNobody(peer_.Root());
  ASSERT_EQ(::chmod((peer_.Root() + "/backup").c_str(), 0), 0);
  auto a = open();
  ASSERT_TRUE(a);
  auto listed = a->List({}, "", "");
  ::chmod((peer_.Root() + "/backup").c_str(), 0755);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().Message().find("550"), std::string::npos) << listed.error().Message();
}

TEST_F(FTPPeerTest, APathWithALineBreakIsRefusedBeforeAnyCommand) {
  auto a = open();
  ASSERT_TRUE(a);
  BytesReader r("x");
  for (const std::string key : {"a\r\nDELE x", "b\nc"}) {
    auto put = a->Put({}, "", key, r, 1, {});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(), "ftp: path contains a line break");
    auto listed = a->List({}, "", key);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(), "ftp: path contains a line break");
  }
}

TEST_F(FTPPeerTest, NamesWithOtherControlCharactersAreRefusedOnPushAndLeftOutOfPulls) {
  // The transfer layer cannot carry them: push refuses each, naming it, and a pull of a
  // remote that holds one (put there by another client) still brings the rest.
  auto a = open();
  ASSERT_TRUE(a);
  project_.Write("docs/a.txt", "a");
  ASSERT_TRUE(push(*a, binding_).status);
  for (const std::string name : {"tab\tx.txt", "bell\ax.txt", "esc\x1bx.txt", "del\x7fx.txt"}) {
    SCOPED_TRACE(base::Quote(name));
    project_.Write("docs/" + name, "odd");
    auto out = push(*a, binding_);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(errText(out.status),
              "ftp: " + base::Quote("backup/site/" + name) + ": the name holds a control character FTP cannot carry");
    ASSERT_TRUE(base::RemoveAll(project_.Path("docs/" + name)));
  }
  testing::WriteFile(peer_.Root() + "/backup/site/tab\tx.txt", "from elsewhere");
  testing::WriteFile(peer_.Root() + "/backup/site/z.txt", "zed");
  testing::TempDir other("zar-sync-other-");
  auto pulled = pullIntoNew(other, *a, binding_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(pulled.result.Downloaded, 2);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/z.txt")), "zed");
  EXPECT_FALSE(base::Exists(other.Path("docs/tab\tx.txt")));
}

// vsftpd with explicit TLS required for its anonymous users, with a throwaway certificate
// for the name the test asks for.
class VsftpdPeer {
 public:
  // plain serves FTP without TLS.
  bool Start(const std::string& san, bool plain = false) {
    const std::string cmd = "cd " + dir_.Path() +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=zar-ftps-test -addext subjectAltName=" + san +
                            " -keyout key.pem -out cert.pem 2>/dev/null && chmod 0644 key.pem";
    if (std::system(cmd.c_str()) != 0) return false;
    ::chmod(dir_.Path().c_str(), 0755);
    ::mkdir(Root().c_str(), 0755);
    ::mkdir((dir_ / "work").c_str(), 0755);
    testing::GiveToNobody(dir_.Path());
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/remotes/ftppeer/vsftpd.py",
                                     Root(), dir_ / "work", dir_ / "cert.pem", dir_ / "key.pem"};
    if (plain) argv.push_back("plain");
    return peer_.Start(argv, dir_ / "peer.out");
  }
  std::string Port() const { return std::to_string(peer_.Port()); }
  std::string Root() const { return dir_ / "root"; }
  std::string CertPEM() const { return testing::ReadFile(dir_ / "cert.pem"); }

 private:
  testing::TempDir dir_{"zar-ftps-peer-"};
  testing::PortPeer peer_;
};

class FTPSPeerTest : public SyncTest {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) GTEST_SKIP() << "vsftpd is missing (scripts/deps.sh)";
    SyncTest::SetUp();
  }
  void TearDown() override {
    net::testseam::Reset();
    SyncTest::TearDown();
  }
  void trust(const VsftpdPeer& peer) {
    net::TestDialSeam seam;
    seam.TrustedPEM = peer.CertPEM();
    net::testseam::Install(std::move(seam));
  }
  Result<std::shared_ptr<Blob>> open(const std::string& endpoint) {
    remote_ = Remote{.ID = "r1", .Name = "r", .Provider = "ftp", .Endpoint = endpoint, .Bucket = "up/backup"};
    return OpenAdapter(project_.Path(), remote_,
                       config::SyncCredential{.Username = "anonymous", .Password = "zar@example.test"});
  }
};

TEST_F(FTPSPeerTest, PushAndPullOverExplicitTLS) {
  VsftpdPeer peer;
  ASSERT_TRUE(peer.Start("IP:127.0.0.1"));
  // Anonymous users may write only below a folder of their own.
  ASSERT_EQ(::mkdir((peer.Root() + "/up").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((peer.Root() + "/up").c_str(), 0777), 0);
  trust(peer);
  project_.Write("docs/a.txt", "alpha");
  project_.Write("docs/sub/b.txt", "beta");
  project_.Write("docs/sub/b.txt", "beta again");
  auto a = open("ftps://127.0.0.1:" + peer.Port());
  ASSERT_TRUE(a) << a.error().Message();
  auto out = push(**a, binding_);
  ASSERT_TRUE(out.status) << errText(out.status);
  EXPECT_EQ(out.result.Uploaded, 2);
  EXPECT_EQ(testing::ReadFile(peer.Root() + "/up/backup/site/sub/b.txt"), "beta again");
  // A second put over the same key goes through the rename again.
  BytesReader r("replaced");
  ASSERT_TRUE((*a)->Put({}, "", "site/a.txt", r, 8, {}));
  EXPECT_EQ(testing::ReadFile(peer.Root() + "/up/backup/site/a.txt"), "replaced");
  ASSERT_TRUE(CloserOf(**a)->Close());

  testing::TempDir other("zar-sync-other-");
  auto b = open("ftps://127.0.0.1:" + peer.Port());
  ASSERT_TRUE(b) << b.error().Message();
  auto pulled = pullIntoNew(other, **b, binding_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(pulled.result.Downloaded, 2);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/a.txt")), "replaced");
  EXPECT_EQ(testing::ReadFile(other.Path("docs/sub/b.txt")), "beta again");
}

// vsftpd takes a data connection only when it resumes the control connection's TLS
// session and ends the control connection when one does not: every upload and listing
// of a session, uploads one after another and listings between them, goes through on
// the one control connection it signed in on.
TEST_F(FTPSPeerTest, DataConnectionsKeepResumingTheControlSession) {
  VsftpdPeer peer;
  ASSERT_TRUE(peer.Start("IP:127.0.0.1"));
  ASSERT_EQ(::mkdir((peer.Root() + "/up").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((peer.Root() + "/up").c_str(), 0777), 0);
  trust(peer);
  struct body final : net::TransferBody {
    std::string bytes;
    size_t at = 0;
    Result<size_t> Read(char* out, size_t n) override {
      n = std::min(n, bytes.size() - at);
      std::memcpy(out, bytes.data() + at, n);
      at += n;
      return n;
    }
    Status Rewind() override {
      at = 0;
      return {};
    }
  };
  auto s = net::TransferSession::Open(
      net::SessionOptions{.Username = "anonymous", .Password = "zar@example.test", .RequireTLS = true});
  ASSERT_TRUE(s) << s.error().Message();
  const std::string base = "ftp://127.0.0.1:" + peer.Port() + "/up/";
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    if (i % 8 == 7) {
      auto listed = (*s)->Do({}, net::TransferRequest{.URL = base, .ListCommand = "LIST"});
      ASSERT_TRUE(listed) << listed.error().Message();
      continue;
    }
    body b;
    b.bytes = "file " + std::to_string(i);
    auto put = (*s)->Do({}, net::TransferRequest{.URL = base + "f" + std::to_string(i), .Body = &b,
                                                 .BodySize = static_cast<int64_t>(b.bytes.size())});
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(testing::ReadFile(peer.Root() + "/up/f" + std::to_string(i)), b.bytes);
  }
}

// Plain FTP on vsftpd, whose listings are LIST lines without seconds (no MLSD): remote
// changes are pulled (one of the same size once its minute moved) and never pushed over.
TEST_F(FTPSPeerTest, PlainFTPOnVsftpdRoundTripsAndNoticesRemoteChanges) {
  VsftpdPeer peer;
  ASSERT_TRUE(peer.Start("IP:127.0.0.1", true));
  ASSERT_EQ(::mkdir((peer.Root() + "/up").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((peer.Root() + "/up").c_str(), 0777), 0);
  auto a = open("ftp://127.0.0.1:" + peer.Port());
  ASSERT_TRUE(a) << a.error().Message();
  // Each change an hour further back: a time in the future is listed by its year only.
  int64_t hours = 0;
  remoteChangesAreNoticed(**a, [&](const std::string& key, const std::string& bytes) {
    const std::string path = peer.Root() + "/up/backup/" + key;
    rewriteServerFile(path, bytes);
    const time_t t = ::time(nullptr) - 3600 * ++hours;
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
  });
  EXPECT_TRUE(CloserOf(**a)->Close());
}

TEST_F(FTPSPeerTest, PlainSignInIsRefusedAndAForeignCertificateFailsTheDial) {
  VsftpdPeer peer;
  ASSERT_TRUE(peer.Start("IP:127.0.0.1"));
  trust(peer);
  auto plain = open("ftp://127.0.0.1:" + peer.Port());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "ftp: login: 530 Anonymous sessions must use encryption.");

  VsftpdPeer other;
  ASSERT_TRUE(other.Start("DNS:elsewhere.test"));
  trust(other);
  auto foreign = open("ftps://127.0.0.1:" + other.Port());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message().find("ftp: login"), std::string::npos) << foreign.error().Message();
  EXPECT_NE(foreign.error().Message().find("certificate"), std::string::npos) << foreign.error().Message();
}

}  // namespace
}  // namespace zar::remotes::synctest
