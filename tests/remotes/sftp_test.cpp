// The SFTP transport: endpoints, sign-in modes and key files without a server, then
// against OpenSSH's sshd on 127.0.0.1: password, key and agent sign-in pushing and
// pulling a binding, the host-key check against known_hosts, the agent's failures, roots
// and listings, a refused password, and uploads that never leave a half file.
#include "remotes/sftp/sftp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "sshpeer.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

std::string errOf(const Error& e) { return e.Message(); }

TEST(SFTPEndpoint, AddressOfEachForm) {
  struct Case {
    std::string in, address, stored;
  };
  const std::vector<Case> good = {
      {"files.example.test", "files.example.test:22", "sftp://files.example.test:22"},
      {"SFTP://h:2222/path", "h:2222", "sftp://h:2222/path"},
      {"sftp://user@h.test/some/where?q=1", "h.test:22", "sftp://h.test:22/some/where"},
      {"sftp://h/srv/my%20data/", "h:22", "sftp://h:22/srv/my%20data"},
      {"sftp://h/", "h:22", "sftp://h:22"},
      {"[::1]", "[::1]:22", "sftp://[::1]:22"},
      {"  sftp://[::1]:2200  ", "[::1]:2200", "sftp://[::1]:2200"},
  };
  for (const Case& c : good) {
    auto a = ParseSFTPEndpoint(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(*a, c.address) << c.in;
    // The endpoint's folder is kept: transfers are rooted there.
    EXPECT_EQ(CanonicalSFTPEndpoint(c.in).value_or("?"), c.stored) << c.in;
  }
  for (const std::string bad : {"", "  ", "ftp://h", "ftps://h", "FTP://h", "sftp://", "sftp:///path"}) {
    auto a = ParseSFTPEndpoint(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().Is(ErrInvalidEndpoint)) << bad << ": " << a.error().Message();
    EXPECT_EQ(a.error().Message(), "invalid remote endpoint") << bad;
  }
}

TEST(SFTPAuth, ModesAndDisplayedModes) {
  EXPECT_EQ(resolveSFTPAuthMode("", " pw ").value_or("?"), "password");
  EXPECT_EQ(resolveSFTPAuthMode(" KEY ", "").value_or("?"), "key");
  EXPECT_EQ(resolveSFTPAuthMode("Agent", "").value_or("?"), "agent");
  auto none = resolveSFTPAuthMode("", "  ");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrCredentialsMissing));
  auto token = resolveSFTPAuthMode("token", "pw");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "sftp: unknown auth mode \"token\": unknown ssh auth mode");
  EXPECT_TRUE(token.error().Is(ErrUnknownSSHAuthMode));

  struct Case {
    std::string provider, mode, password, shown;
  };
  for (const Case& c : std::vector<Case>{{"sftp", " KEY ", "", "key"},
                                         {"SFTP", "", "pw", "password"},
                                         {"sftp", "", " ", ""},
                                         {"sftp", "token", "", "token"},
                                         {"ftp", "key", "pw", ""},
                                         {"nonsense", "key", "pw", ""}}) {
    EXPECT_EQ(DisplayAuthMode(c.provider, c.mode, c.password), c.shown) << c.provider << "/" << c.mode;
  }
}

TEST(SFTPAuth, CredentialsFailBeforeAnyConnection) {
  // A documentation address on the discard port: a connection attempt would hang or fail
  // with another error.
  const Remote r{.ID = "r", .Provider = "sftp", .Endpoint = "sftp://192.0.2.1:9", .Bucket = "/"};
  struct Case {
    config::SyncCredential cred;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{.Username = "u"}, "sync credentials missing"},
      {{.Username = "  ", .Password = "pw"}, "sync credentials missing"},
      {{.Username = "u", .Password = " ", .AuthMode = "password"}, "sync credentials missing"},
      {{.Username = "u", .AuthMode = "key"}, "sync credentials missing"},
      {{.Username = "u", .AuthMode = "token"}, "sftp: unknown auth mode \"token\": unknown ssh auth mode"},
      {{.Username = "u", .AuthMode = "key", .IdentityFile = "id_ed25519"},
       "sftp: identity file id_ed25519 must be absolute: identity file path must be absolute"},
      {{.Username = "u", .AuthMode = "key", .IdentityFile = "/nonexistent-zar/k/id"},
       "sftp: identity file /nonexistent-zar/k/id: identity file not found"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto a = DialSFTP(r, c.cred);
    ASSERT_FALSE(a) << c.err;
    EXPECT_EQ(a.error().Message(), c.err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.err;
  }
}

TEST(SFTPAuth, KeyFilesAndPassphrases) {
  if (!haveSSHD()) GTEST_SKIP() << "openssh-server or openssh-client is missing (scripts/deps.sh)";
  testing::TempDir dir("zar-keys-");
  struct Case {
    std::string name, type;
    bool pem;
  };
  for (const Case& c : std::vector<Case>{{"openssh", "ed25519", false}, {"pem", "ecdsa", true}, {"rsapem", "rsa", true}}) {
    const std::string plain = makeKey(dir, c.name + "-plain", c.type, c.pem, "");
    const std::string locked = makeKey(dir, c.name + "-locked", c.type, c.pem, "s3cret phrase");
    EXPECT_TRUE(IdentitySigner(plain, "")) << c.name;
    EXPECT_TRUE(IdentitySigner("  " + locked + " ", "s3cret phrase")) << c.name;
    for (const std::string pass : {"", "wrong", "s3cret phrase "}) {
      auto s = IdentitySigner(locked, pass);
      ASSERT_FALSE(s) << c.name << " with '" << pass << "'";
      EXPECT_EQ(s.error().Message(), "sftp: wrong key passphrase: wrong key passphrase") << c.name;
      EXPECT_TRUE(s.error().Is(ErrWrongKeyPassphrase));
      EXPECT_TRUE(isPassphraseError(s.error()));
    }
  }
  const std::string junk = dir / "x";
  testing::WriteFile(junk, "this is no key\n");
  auto s = IdentitySigner(junk, "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("sftp: identity file " + junk + ": ")) << errOf(s.error());
  EXPECT_FALSE(isPassphraseError(s.error()));
  const std::string broken = dir / "broken";
  testing::WriteFile(broken, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  auto b = IdentitySigner(broken, "pw");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("sftp: identity file " + broken + ": ")) << errOf(b.error());

  EXPECT_TRUE(isPassphraseError(Error("x: Decryption password incorrect")));
  EXPECT_FALSE(isPassphraseError(Error("ssh: no key found")));
}

TEST(SFTPAuth, KeyboardInteractiveAnswersEveryQuestionWithThePassword) {
  EXPECT_EQ(keyboardInteractiveAnswers(3, "pw"), (std::vector<std::string>{"pw", "pw", "pw"}));
  EXPECT_TRUE(keyboardInteractiveAnswers(0, "pw").empty());
}

TEST(SFTPAgent, NoAgentFailsWithinAboutTwoSeconds) {
  const char* old = std::getenv("SSH_AUTH_SOCK");
  const std::string saved = old ? old : "";
  ::unsetenv("SSH_AUTH_SOCK");
  auto unset = dialSSHAgent();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "sftp: ssh agent SSH_AUTH_SOCK: ssh agent unavailable");

  testing::TempDir dir("zar-agent-dead-");
  const std::string dead = dir / "agent.sock";
  {
    // A socket file nobody listens on any more.
    SSHAgent agent;
    ASSERT_TRUE(agent.Start());
    agent.Stop();
    ASSERT_EQ(::rename(agent.Socket().c_str(), dead.c_str()), 0);
  }
  ::setenv("SSH_AUTH_SOCK", dead.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  const Remote r{.ID = "r", .Provider = "sftp", .Endpoint = "127.0.0.1:9", .Bucket = "/"};
  auto a = DialSFTP(r, {.Username = "u", .AuthMode = "agent"});
  const auto took = std::chrono::steady_clock::now() - start;
  if (old) {
    ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  } else {
    ::unsetenv("SSH_AUTH_SOCK");
  }
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "sftp: ssh agent " + dead + ": ssh agent unavailable");
  EXPECT_TRUE(a.error().Is(ErrSSHAgentUnavailable));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A project, sshd with its account, and a HOME whose known_hosts lists the server.
class SFTPPeerTest : public SyncTest {
 protected:
  void SetUp() override {
    if (!haveSSHD()) GTEST_SKIP() << "openssh-server or openssh-client is missing (scripts/deps.sh)";
    ASSERT_TRUE(side_.Start());
    SyncTest::SetUp();
    remote_ = Remote{.ID = "r1", .Name = "r", .Provider = "sftp", .Endpoint = peer_.Endpoint(), .Bucket = "backup"};
  }

  std::string knownHosts() const { return side_.home->KnownHosts(); }
  config::SyncCredential keyLogin(const std::string& key, const std::string& pass = "") const {
    return {.Username = peer_.User(), .AuthMode = "key", .IdentityFile = key, .KeyPassphrase = pass};
  }
  std::shared_ptr<Blob> open(const config::SyncCredential& cred) {
    auto a = OpenAdapter(project_.Path(), remote_, cred);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  std::shared_ptr<Blob> open() { return open(keyLogin(key_)); }
  bool leftoverOnServer() {
    return std::system(("test -n \"$(find " + peer_.Root() + " -name '.zar-sync-*')\"").c_str()) == 0;
  }
  // Pushes the docs folder through one adapter of cred and pulls it into a new project
  // through another; the files arrive whole.
  void roundTrip(const config::SyncCredential& cred, const std::string& what) {
    SCOPED_TRACE(what);
    project_.Write("docs/a.txt", "alpha " + what);
    project_.Write("docs/sub/deeper/b.txt", "beta");
    auto a = open(cred);
    ASSERT_TRUE(a);
    auto out = push(*a, binding_);
    ASSERT_TRUE(out.status) << errText(out.status);
    ASSERT_TRUE(CloserOf(*a)->Close());
    EXPECT_EQ(testing::ReadFile(peer_.Root() + "/backup/site/a.txt"), "alpha " + what);
    EXPECT_EQ(testing::ReadFile(peer_.Root() + "/backup/site/sub/deeper/b.txt"), "beta");

    testing::TempDir other("zar-sync-other-");
    auto b = open(cred);
    ASSERT_TRUE(b);
    auto pulled = pullIntoNew(other, *b, binding_);
    ASSERT_TRUE(pulled.status) << errText(pulled.status);
    EXPECT_EQ(pulled.result.Downloaded, 2);
    EXPECT_EQ(testing::ReadFile(other.Path("docs/a.txt")), "alpha " + what);
    EXPECT_EQ(testing::ReadFile(other.Path("docs/sub/deeper/b.txt")), "beta");
    EXPECT_TRUE(CloserOf(*b)->Close());
    EXPECT_FALSE(leftoverOnServer());
  }

  SFTPServerSide side_;
  SSHPeer& peer_ = side_.peer;
  testing::TempDir& keys_ = side_.keys;
  const std::string& key_ = side_.key;
};

TEST_F(SFTPPeerTest, PasswordSignInPushesAndPulls) {
  if (peer_.Password().empty()) GTEST_SKIP() << "password sign-in needs a throwaway account (run as root)";
  roundTrip({.Username = peer_.User(), .Password = peer_.Password()}, "password, no mode stored");
  roundTrip({.Username = peer_.User(), .Password = peer_.Password(), .AuthMode = "Password"}, "password mode");
  EXPECT_NE(peer_.Log().find("Accepted password for " + peer_.User()), std::string::npos) << peer_.Log();

  // A server that asks its questions through keyboard-interactive gets the password as
  // every answer.
  const int port = peer_.Port();
  peer_.Stop();
  peer_.OfferPassword(false);
  ASSERT_TRUE(peer_.Start(port));
  roundTrip({.Username = peer_.User(), .Password = peer_.Password()}, "keyboard-interactive");
  EXPECT_NE(peer_.Log().find("Accepted keyboard-interactive"), std::string::npos) << peer_.Log();
}

TEST_F(SFTPPeerTest, RemoteChangesArePulledAndNeverPushedOver) {
  // The listing carries no ETag: a change shows in the size or the time alone.
  auto a = open();
  ASSERT_TRUE(a);
  remoteChangesAreNoticed(*a, [&](const std::string& key, const std::string& bytes) {
    rewriteServerFile(peer_.Root() + "/backup/" + key, bytes);
  });
}

TEST_F(SFTPPeerTest, AnEndpointWithAPathRootsTransfersThere) {
  ASSERT_TRUE(base::MkdirAll(peer_.Root() + "/srv"));
  ASSERT_EQ(std::system(("chown -R " + peer_.User() + " " + peer_.Root() + "/srv").c_str()), 0);
  remote_.Endpoint = *CanonicalSFTPEndpoint(peer_.Endpoint() + peer_.Root() + "/srv/data");
  project_.Write("docs/a.txt", "alpha");
  auto a = open();
  ASSERT_TRUE(a);
  auto out = push(*a, binding_);
  ASSERT_TRUE(out.status) << errText(out.status);
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/srv/data/backup/site/a.txt"), "alpha");
  EXPECT_FALSE(base::Exists(peer_.Root() + "/backup"));
  testing::TempDir other("zar-sync-other-");
  auto pulled = pullIntoNew(other, *a, binding_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/a.txt")), "alpha");
}

TEST_F(SFTPPeerTest, KeySignInWithEachKeyForm) {
  struct Case {
    std::string name, type;
    bool pem;
    std::string pass;
  };
  for (const Case& c : std::vector<Case>{{"openssh-plain", "ed25519", false, ""},
                                         {"openssh-locked", "ed25519", false, "phrase"},
                                         {"pem-plain", "ecdsa", true, ""},
                                         {"pem-locked", "ecdsa", true, "phrase"}}) {
    const std::string key = makeKey(keys_, c.name, c.type, c.pem, c.pass);
    peer_.Authorize(key + ".pub");
    roundTrip(keyLogin(key, c.pass), c.name);
  }
}

TEST_F(SFTPPeerTest, AgentSignInSignsThroughTheAgent) {
  SSHAgent agent;
  ASSERT_TRUE(agent.Start());
  ::setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1);
  auto empty = DialSFTP(remote_, {.Username = peer_.User(), .AuthMode = "agent"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "sftp: ssh agent has no signers: ssh agent has no signers");
  EXPECT_TRUE(empty.error().Is(ErrSSHAgentNoSigners));

  ASSERT_TRUE(agent.Add(key_));
  roundTrip({.Username = peer_.User(), .AuthMode = "agent"}, "agent");
  EXPECT_NE(peer_.Log().find("Accepted publickey for " + peer_.User()), std::string::npos) << peer_.Log();
}

TEST_F(SFTPPeerTest, QuitClosesTheAgentConnectionWhenClosingTheClientFails) {
  SSHAgent agent;
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.Add(key_));
  ::setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1);
  const int before = openSockets();
  {
    auto k = open();
    ASSERT_TRUE(k);
    EXPECT_TRUE(CloserOf(*k)->Close());
    EXPECT_EQ(openSockets(), before) << "the SSH connection closed";
  }
  auto a = open({.Username = peer_.User(), .AuthMode = "agent"});
  ASSERT_TRUE(a);
  EXPECT_GE(openSockets(), before + 2) << "the SSH connection and the agent connection";
  testSFTPCloseFault = [] { return Status(Fail("injected close failure")); };
  Status st = CloserOf(*a)->Close();
  testSFTPCloseFault = nullptr;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "injected close failure");
  EXPECT_EQ(openSockets(), before) << "every connection closed";
}

TEST_F(SFTPPeerTest, BucketsAreFoldersBelowTheStartingFolder) {
  struct Case {
    std::string bucket, folder;
  };
  for (const Case& c : std::vector<Case>{{"/", ""}, {"\\backup\\", "backup/"}, {"/srv/data/", "srv/data/"}}) {
    remote_.Bucket = c.bucket;
    auto a = open();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->EnsureBucket({}, c.bucket));
    BytesReader r("x");
    auto etag = a->Put({}, c.bucket, "k/one.txt", r, 1, {});
    ASSERT_TRUE(etag) << etag.error().Message();
    EXPECT_EQ(*etag, base::Md5Hex("x"));
    EXPECT_EQ(testing::ReadFile(peer_.Root() + "/" + c.folder + "k/one.txt"), "x") << c.bucket;
    auto listed = a->List({}, c.bucket, "k");
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Key, "k/one.txt");
    EXPECT_EQ((*listed)[0].Size, 1);
    EXPECT_TRUE(CloserOf(*a)->Close());
  }
}

TEST_F(SFTPPeerTest, AnUnknownOrChangedHostKeyIsRefusedAndKnownHostsIsKeptAsItIs) {
  struct Case {
    std::string file, err;
  };
  const std::string address = "127.0.0.1:" + std::to_string(peer_.Port());
  for (const Case& c : std::vector<Case>{
           {"[127.0.0.1]:1 " + peer_.KnownHostsLine().substr(peer_.KnownHostsLine().find(' ') + 1),
            "sftp: host key of " + address + " is not in " + knownHosts()},
           {"", "sftp: host key of " + address + " is not in " + knownHosts()},
           {peer_.OtherKeyLine(), "sftp: host key of " + address + " does not match " + knownHosts()}}) {
    testing::WriteFile(knownHosts(), c.file);
    const std::string sum = base::Sha256Hex(c.file);
    auto a = DialSFTP(remote_, keyLogin(key_));
    ASSERT_FALSE(a) << c.err;
    EXPECT_EQ(a.error().Message(), c.err);
    EXPECT_EQ(base::Sha256Hex(testing::ReadFile(knownHosts())), sum) << "known_hosts is never written";
  }
  EXPECT_EQ(peer_.Log().find("Accepted "), std::string::npos) << "nothing signed in";
}

TEST_F(SFTPPeerTest, AMissingKnownHostsFailsBeforeTheServerIsContacted) {
  ASSERT_EQ(::unlink(knownHosts().c_str()), 0);
  auto a = DialSFTP(remote_, keyLogin(key_));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("sftp: host keys " + knownHosts() + ": ")) << errOf(a.error());
  EXPECT_TRUE(a.error().Is(base::ErrNotExist)) << errOf(a.error());
  EXPECT_EQ(peer_.Log().find("Connection from"), std::string::npos) << peer_.Log();
}

TEST_F(SFTPPeerTest, TheDialPolicyRefusesLinkLocalAndMetadataAddresses) {
  for (const std::string endpoint : {"sftp://169.254.169.254", "[fe80::1]:22", "0.0.0.0"}) {
    remote_.Endpoint = endpoint;
    auto a = DialSFTP(remote_, keyLogin(key_));
    ASSERT_FALSE(a) << endpoint;
    EXPECT_TRUE(a.error().Is(ErrInvalidEndpoint)) << endpoint << ": " << a.error().Message();
  }
}

TEST_F(SFTPPeerTest, AWrongPasswordComesBackAsTheSSHErrorAndWritesNothing) {
  if (peer_.Password().empty()) GTEST_SKIP() << "password sign-in needs a throwaway account (run as root)";
  auto a = DialSFTP(remote_, {.Username = peer_.User(), .Password = "not-" + peer_.Password()});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("ssh: ")) << errOf(a.error());
  EXPECT_TRUE(waitUntil([&] { return peer_.Log().find("Failed ") != std::string::npos; })) << peer_.Log();
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + peer_.Root() + ")\"").c_str()), 0);
}

TEST_F(SFTPPeerTest, AMissingRootListsEmptyAndAnUnreadableOneFails) {
  auto a = open();
  ASSERT_TRUE(a);
  auto missing = a->List({}, "", "");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->empty());
  auto deep = a->List({}, "", "no/such/prefix");
  ASSERT_TRUE(deep) << deep.error().Message();

  const std::string root = peer_.Root() + "/backup";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  testing::WriteFile(root + "/f.txt", "f");
  peer_.Give(root);
  ASSERT_EQ(::chmod(root.c_str(), 0), 0);
  auto unreadable = a->List({}, "", "");
  ::chmod(root.c_str(), 0755);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().Message().find("sftp: list backup: "), std::string::npos)
      << unreadable.error().Message();
}

TEST_F(SFTPPeerTest, AFailedPutReportsTheFailureAndLeavesNoTemporaryFile) {
  auto a = open();
  ASSERT_TRUE(a);
  // The key's place is taken by a folder: the upload's rename over it must fail.
  ASSERT_TRUE(base::MkdirAll(peer_.Root() + "/backup/k/taken/inner"));
  peer_.Give(peer_.Root() + "/backup");
  BytesReader r("bytes");
  auto put = a->Put({}, "", "k/taken", r, 5, {});
  ASSERT_FALSE(put) << "a put the server did not carry out is no success";
  EXPECT_FALSE(leftoverOnServer());
  // A stray temporary file of an earlier, killed upload is never listed.
  testing::WriteFile(peer_.Root() + "/backup/k/.zar-sync-stray", "part");
  peer_.Give(peer_.Root() + "/backup");
  auto listed = a->List({}, "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());

  // Replacing a file goes through the temporary file and leaves the new content whole.
  BytesReader first("first version"), second("second");
  ASSERT_TRUE(a->Put({}, "", "k/file.txt", first, 13, {}));
  ASSERT_TRUE(a->Put({}, "", "k/file.txt", second, 6, {}));
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/backup/k/file.txt"), "second");
  EXPECT_EQ(a->Get({}, "", "k/file.txt").value_or("?"), "second");
  auto gone = a->Get({}, "", "k/none.txt");
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().As<ftpRefusal>(), nullptr) << gone.error().Message();
  EXPECT_EQ(gone.error().As<ftpRefusal>()->Code, 550);
}

TEST_F(SFTPPeerTest, ARefusedRenameOverFallsBackAndARefusedRenameKeepsTheOldFile) {
  const int port = peer_.Port();
  peer_.Stop();
  // Still listed, but refused: the put removes the old file and renames plainly.
  peer_.DenyRequests("posix-rename");
  ASSERT_TRUE(peer_.Start(port));
  {
    auto a = open();
    ASSERT_TRUE(a);
    expectPutReplaces(*a, peer_.Root() + "/backup/k/file.txt");
    EXPECT_FALSE(leftoverOnServer());
    EXPECT_TRUE(CloserOf(*a)->Close());
  }

  peer_.Stop();
  peer_.DenyRequests("posix-rename,rename");
  ASSERT_TRUE(peer_.Start(port));
  auto a = open();
  ASSERT_TRUE(a);
  BytesReader third("third");
  auto put = a->Put({}, "", "k/file.txt", third, 5, {});
  ASSERT_FALSE(put) << "a rename the server refused is no success";
  EXPECT_NE(put.error().Message().find("sftp: rename"), std::string::npos) << put.error().Message();
  EXPECT_EQ(testing::ReadFile(peer_.Root() + "/backup/k/file.txt"), "second");
  EXPECT_FALSE(leftoverOnServer());
  EXPECT_TRUE(CloserOf(*a)->Close());
}

// Yields n bytes, then fails.
class BreakingReader final : public Reader {
 public:
  explicit BreakingReader(size_t n) : left_(n) {}
  Result<size_t> Read(char* out, size_t n) override {
    if (left_ == 0) return Fail("reader broke");
    const size_t k = std::min(n, left_);
    std::memset(out, 'z', k);
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

// Takes n bytes, then fails.
class BreakingSink final : public Sink {
 public:
  explicit BreakingSink(size_t n) : left_(n) {}
  Status Write(std::string_view bytes) override {
    if (bytes.size() > left_) return Fail("sink broke");
    left_ -= bytes.size();
    return {};
  }

 private:
  size_t left_;
};

TEST_F(SFTPPeerTest, ATransferThatFailsPartWayLeavesTheConnectionUsable) {
  auto a = open();
  ASSERT_TRUE(a);
  // Far more than one request, so that writes are in flight when the source fails.
  BreakingReader broken(size_t{5} << 20);
  auto put = a->Put({}, "", "k/big.bin", broken, -1, {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "reader broke");
  EXPECT_FALSE(leftoverOnServer()) << "the temporary file is removed";

  const std::string bytes(size_t{3} << 20, 'w');
  BytesReader whole(bytes);
  ASSERT_TRUE(a->Put({}, "", "k/big.bin", whole, 3 << 20, {}));
  BreakingSink sink(size_t{1} << 20);
  auto got = a->GetTo({}, "", "k/big.bin", sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "sink broke");
  auto again = a->Get({}, "", "k/big.bin");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->size(), size_t{3} << 20);
  auto listed = a->List({}, "", "k");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 1u);

  // A run cancelled in the middle of an upload stops it, and the connection still serves.
  auto run = base::WithCancel(base::Context::Background());
  BytesReader more(bytes);
  KillPoint cancel(*a, [&] { run.cancel(); }, int64_t{1} << 20);
  auto cancelled = cancel.Put(run.ctx, "", "k/other.bin", more, 3 << 20, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled)) << cancelled.error().Message();
  auto after = a->Get({}, "", "k/big.bin");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->size(), size_t{3} << 20);
  EXPECT_TRUE(CloserOf(*a)->Close());
  EXPECT_FALSE(leftoverOnServer());
}

}  // namespace
}  // namespace zar::remotes::synctest
