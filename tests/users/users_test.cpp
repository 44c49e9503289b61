#include "users/users.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../support/tempdir.h"
#include "base/fsutil.h"

namespace {

namespace fs = std::filesystem;
using namespace zar::users;
using Caps = std::vector<std::string>;

struct Project : ::testing::Test {
  zar::testing::TempDir temp{"zar-users-"};
  std::string root = temp.Path();
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

TEST(Capabilities, RolesImplicationsAndDenials) {
  struct Case {
    User u;
    Caps want;
  };
  const Case cases[] = {
      {{.Role = "admin", .Deny = {"write"}}, AdminCapabilities()},
      {{.Allow = {"write"}}, {"read", "write"}},
      {{.Allow = {"write"}, .Deny = {"read"}}, {"write"}},
      {{.Allow = {"plugins.manage"}}, {"read", "plugins.run", "plugins.manage"}},
      {{.Allow = {"banana"}}, {}},
      {{.Allow = {"scan", "read", "execute"}}, {"read", "execute", "scan"}},  // table order
  };
  for (const auto& c : cases) EXPECT_EQ(c.u.Capabilities(), c.want);
  EXPECT_EQ(AdminCapabilities(),
            (Caps{"read", "write", "execute", "scan", "vectors", "models", "plugins.run", "plugins.manage"}));
}

TEST(Capabilities, ParseCaps) {
  EXPECT_EQ(ParseCaps({}).value(), Caps{});
  EXPECT_EQ(ParseCaps({"read", "write", "read"}).value(), (Caps{"read", "write"}));
  auto bad = ParseCaps({"read", "admin"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown capability admin");
}

TEST(Names, CheckName) {
  // The last: a stray continuation byte after a no-break space is no white space, so it stays and is refused.
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(65, 'a'), "a b", "a/b", "a@b", "a:b", "   ", "ana\xC2\xA0\x80"})
    EXPECT_TRUE(!CheckName(bad) && CheckName(bad).error().Is(ErrInvalidName)) << bad;
  EXPECT_EQ(CheckName("Ana-Maria_2.0").value(), "Ana-Maria_2.0");
  EXPECT_EQ(CheckName("  Ελένη  ").value(), "Ελένη");
  EXPECT_EQ(CheckName(std::string(64, 'z')).value(), std::string(64, 'z'));
}

TEST(Accounts, AddRemoveAndErrors) {
  File f;
  ASSERT_TRUE(f.Add({.Name = "  bob  "}));
  ASSERT_NE(f.Lookup("bob"), nullptr);
  EXPECT_EQ(f.Lookup("bob")->Allow, Caps{"read"});
  auto dup = f.Add({.Name = "bob"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "bob: user already exists");
  EXPECT_TRUE(dup.error().Is(ErrUserExists));
  ASSERT_TRUE(f.Add({.Name = "root", .Role = "admin"}));
  EXPECT_TRUE(f.Lookup("root")->Allow.empty());
  EXPECT_EQ(f.Lookup("Bob"), nullptr);  // case-sensitive
  EXPECT_EQ(f.Remove("nobody").error().Message(), "nobody: user not found");
  ASSERT_TRUE(f.Remove("bob"));
  EXPECT_EQ(f.Users.size(), 1u);
  EXPECT_TRUE(f.SetPassword("root", "").error().Is(ErrEmptyPassword));
  EXPECT_TRUE(f.SetPassword("ghost", "pw").error().Is(ErrUserNotFound));
}

TEST(Passwords, HashFormatAndChecks) {
  std::string h = HashPassword("correct horse").value();
  EXPECT_EQ(h.size(), 97u);
  EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(CheckPassword(h, "correct horse"));
  EXPECT_FALSE(CheckPassword(h, "correct horse "));
  std::string t3 = h;
  t3.replace(t3.find("t=2"), 3, "t=3");
  EXPECT_FALSE(CheckPassword(t3, "correct horse"));
  EXPECT_FALSE(CheckPassword("garbage", "x"));
  EXPECT_TRUE(HashPassword("").error().Is(ErrEmptyPassword));
}

TEST(Passwords, AuthenticateAndFingerprint) {
  File f;
  ASSERT_TRUE(f.Add({.Name = "ann"}));
  ASSERT_TRUE(f.Add({.Name = "nohash"}));
  ASSERT_TRUE(f.Add({.Name = "blind", .Allow = {"write"}, .Deny = {"read"}}));
  ASSERT_TRUE(f.SetPassword("ann", "pw1"));
  ASSERT_TRUE(f.SetPassword("blind", "pw2"));
  EXPECT_EQ(f.Authenticate("ann", "pw1").value().Name, "ann");
  EXPECT_TRUE(f.Authenticate("ann", "nope").error().Is(ErrUnauthorized));
  EXPECT_TRUE(f.Authenticate("ghost", "pw1").error().Is(ErrUnauthorized));
  EXPECT_TRUE(f.Authenticate("nohash", "").error().Is(ErrUnauthorized));
  EXPECT_TRUE(f.Authenticate("blind", "pw2").error().Is(ErrNoRead));

  const User* ann = f.Lookup("ann");
  EXPECT_EQ(ann->Fingerprint().size(), 16u);
  EXPECT_EQ(f.Lookup("nohash")->Fingerprint(), "");
  User twin = *ann;
  twin.Name = "twin";
  EXPECT_EQ(twin.Fingerprint(), ann->Fingerprint());
  std::string old = ann->Fingerprint();
  ASSERT_TRUE(f.SetPassword("ann", "pw1"));  // same password, new salt: sessions end
  EXPECT_NE(f.Lookup("ann")->Fingerprint(), old);
}

TEST_F(Project, SaveLoadAndEnabled) {
  EXPECT_TRUE(Load(root).error().Is(ErrNoUsers));
  EXPECT_FALSE(Enabled(root));
  File f;
  ASSERT_TRUE(f.Add({.Name = "viewer"}));
  ASSERT_TRUE(Save(root, f));
  EXPECT_FALSE(Enabled(root));  // nobody has a password
  EXPECT_EQ(mode(Path(root)), 0600u);

  ASSERT_TRUE(WriteAdmin(root, "s3cret"));
  std::optional<zar::Error> err;
  EXPECT_TRUE(Enabled(root, &err));
  EXPECT_FALSE(err);
  File back = Load(root).value();
  ASSERT_EQ(back.Users.size(), 1u);
  EXPECT_EQ(back.Users[0].Name, "admin");
  EXPECT_EQ(back.Users[0].Role, "admin");
  EXPECT_EQ(back.Authenticate("admin", "s3cret").value().Name, "admin");
  std::string text = zar::base::ReadFileLimited(Path(root), 1 << 20).value();
  EXPECT_EQ(text, "{\n  \"users\": [\n    {\n      \"name\": \"admin\",\n      \"hash\": \"" + back.Users[0].Hash +
                      "\",\n      \"role\": \"admin\"\n    }\n  ]\n}\n");
  EXPECT_TRUE(WriteAdmin(root, "").error().Is(ErrEmptyPassword));
}

TEST_F(Project, BrokenUsersFileFailsClosed) {
  fs::create_directories(root + "/.zevarizov");
  std::ofstream(Path(root)) << "{\"users\": [";
  auto loaded = Load(root);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Message().starts_with("users.json: ")) << loaded.error().Message();
  std::optional<zar::Error> err;
  EXPECT_TRUE(Enabled(root, &err));
  EXPECT_TRUE(err.has_value());
}

TEST_F(Project, LockExcludesOtherHolders) {
  const std::string lock_path = root + "/.zevarizov/users.lock";
  {
    auto lock = Lock(root);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Changes made under the lock by many processes at once all survive.
TEST_F(Project, LockedChangesFromManyProcessesKeepEveryAccount) {
  constexpr int kProcs = 20;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto lock = Lock(root);
      if (!lock) ::_exit(1);
      auto f = Load(root);
      File file = f ? *f : File{};
      bool ok = (f || f.error().Is(ErrNoUsers)) && file.Add(User{.Name = "u" + std::to_string(i)}) &&
                Save(root, file);
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto f = Load(root);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::set<std::string> names;
  for (const User& u : f->Users) names.insert(u.Name);
  EXPECT_EQ(names.size(), size_t{kProcs});
}

TEST_F(Project, SessionKey) {
  std::string k = LoadOrCreateKey(root).value();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(mode(KeyPath(root)), 0600u);
  EXPECT_EQ(LoadOrCreateKey(root).value(), k);
  std::ofstream(KeyPath(root), std::ios::trunc) << std::string(31, 'k');
  auto bad = LoadOrCreateKey(root);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "session.key: want 32 bytes, have 31");
  EXPECT_EQ(fs::file_size(KeyPath(root)), 31u);  // not replaced
}

}  // namespace
