#include "cli/commands/user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "cli/dispatch.h"
#include "pty_child.h"
#include "exec.h"
#include "test_util.h"
#include "users/users.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

using testing::Ran;

// Runs a command line with data on standard input through a file, as a script would.
Ran Exec(const TempDir& scratch, std::vector<std::string> args, const std::string& input = "") {
  std::string path = scratch / "stdin.txt";
  testing::WriteFile(path, input);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::ostringstream out, err;
  int code = run(out, err, args, fd);
  ::close(fd);
  return {code, out.str(), err.str()};
}

class UserCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::MakeProject(project_.Path(), ""); }
  Ran User(std::vector<std::string> words, const std::string& input = "") {
    std::vector<std::string> args = {"zar", "user"};
    args.insert(args.end(), words.begin(), words.end());
    return Exec(scratch_, args, input);
  }
  users::File Accounts() {
    auto f = users::Load(project_.Path());
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : users::File{};
  }
  TempDir scratch_;
  TempDir project_;
  Chdir cd_{project_.Path()};
};

TEST_F(UserCommandTest, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{}, "zar: usage: zar user add|passwd|rm|list\n"},
      {{"--admin"}, "zar: usage: zar user add|passwd|rm|list\n"},
      {{"list", "-x"}, "zar: unknown flag -x\n"},
      {{"add", "bob", "--allow"}, "zar: --allow requires a value\n"},
      {{"rm"}, "zar: usage: zar user rm NAME\n"},
      {{"rm", "a", "b"}, "zar: usage: zar user rm NAME\n"},
      {{"add"}, "zar: usage: zar user add NAME [--admin] [--allow CAP,...] [--password-stdin]\n"},
      {{"list", "x"}, "zar: usage: zar user list\n"},
      {{"passwd", "--password-stdin"}, "zar: usage: zar user passwd NAME [--password-stdin]\n"},
      {{"Add", "x"}, "zar: unknown user command \"Add\"\n"},
      {{"a\"b\\"}, "zar: unknown user command \"a\\\"b\\\\\"\n"},
      {{"add", "bad/name", "--password-stdin"}, "zar: invalid user name\n"},
  };
  for (const Case& c : cases) {
    Ran r = User(c.words, "pw\n");
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(users::Path(project_.Path())));
}

TEST_F(UserCommandTest, ProjectIsFoundBeforeTheSubcommandIsChecked) {
  TempDir outside;
  Chdir away(outside.Path());
  Ran r = User({"frobnicate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zar: no project found (run zar init)\n");
  // --root names the project from anywhere.
  Ran list = Exec(scratch_, {"zar", "--root", project_.Path(), "user", "list"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.err, "zar: " + std::string(users::ErrNoUsers.Text()) + "\n");
}

TEST_F(UserCommandTest, PasswdCreatesTheFirstAdministrator) {
  Ran other = User({"passwd", "bob", "--password-stdin"}, "pw\n");
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "zar: " + std::string(users::ErrNoUsers.Text()) + "\n");

  Ran r = User({"passwd", "admin", "--password-stdin"}, "s3cret\r\nnext line\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "updated password for admin\n");
  struct stat st;
  ASSERT_EQ(::stat(users::Path(project_.Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  users::File f = Accounts();
  ASSERT_EQ(f.Users.size(), 1u);
  EXPECT_EQ(f.Users[0].Role, "admin");
  EXPECT_TRUE(users::CheckPassword(f.Users[0].Hash, "s3cret"));

  Ran missing = User({"passwd", "nobody", "--password-stdin"}, "pw\n");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "zar: nobody: user not found\n");
}

TEST_F(UserCommandTest, AddListAndRemove) {
  Ran plain = User({"add", " carol ", "--allow", " , ,", "--password-stdin"}, "   \n");
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "added user carol\n");
  EXPECT_EQ(User({"add", "--password-stdin", "bob", "--allow=write, read,write"}, "pw").code, 0);
  // --admin wins over --allow, even an unknown capability.
  EXPECT_EQ(User({"add", "root", "--allow", "nonsense", "--admin", "--password-stdin"}, "pw\n").code, 0);

  users::File f = Accounts();
  ASSERT_EQ(f.Users.size(), 3u);
  // A line of blanks is a password like any other.
  EXPECT_TRUE(users::CheckPassword(f.Users[0].Hash, "   "));
  EXPECT_TRUE(f.Users[2].Allow.empty());

  Ran list = User({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "carol\t-\tread\nbob\t-\tread,write\nroot\tadmin\t" +
                          base::JoinStrings(users::Strings(users::AdminCapabilities()), ",") + "\n");

  Ran dup = User({"add", "bob", "--password-stdin"}, "pw\n");
  EXPECT_EQ(dup.code, 1);
  EXPECT_EQ(dup.err, "zar: bob: user already exists\n");

  Ran rm = User({"rm", "bob", "--admin"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed user bob\n");
  EXPECT_EQ(User({"rm", "bob"}).err, "zar: bob: user not found\n");
  EXPECT_EQ(Accounts().Users.size(), 2u);
}

TEST_F(UserCommandTest, PasswordFailuresWriteNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    int code;
    std::string err;
  };
  const Case cases[] = {
      // The capability is checked before any password is read.
      {{"add", "bob", "--allow", "read,fly"}, "", 2, "zar: unknown capability fly\n"},
      {{"add", "bob"}, "pw\npw\n", 1, "zar: stdin is not a terminal; use --password-stdin\n"},
      {{"add", "bob", "--password-stdin"}, "", 1, "zar: password is empty\n"},
      {{"add", "bob", "--password-stdin"}, "\r\nsecond\n", 1, "zar: password is empty\n"},
      {{"add", "bob", "--password-stdin"}, std::string(70000, 'x') + "\n", 1, ""},
  };
  for (const Case& c : cases) {
    Ran r = User(c.words, c.input);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(r.err.starts_with("zar: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(users::Path(project_.Path())));
}

// Each add is its own process, as when a script runs them in parallel: none is lost.
TEST_F(UserCommandTest, ConcurrentAddsKeepEveryAccount) {
  constexpr int kAdds = 20;
  std::vector<int> inputs;
  for (int i = 0; i < kAdds; ++i) {
    std::string path = scratch_ / ("pw" + std::to_string(i));
    testing::WriteFile(path, "pw\n");
    inputs.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(inputs.back(), 0);
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < kAdds; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ostringstream out, err;
      ::_exit(run(out, err, {"zar", "user", "add", "u" + std::to_string(i), "--password-stdin"}, inputs[i]));
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int fd : inputs) ::close(fd);
  std::set<std::string> names;
  for (const users::User& u : Accounts().Users) names.insert(u.Name);
  EXPECT_EQ(names.size(), size_t{kAdds});
}

TEST_F(UserCommandTest, ConsolePasswordIsAskedTwiceWithoutEcho) {
  auto add = [](const char* name) {
    return [name] { return run(std::cout, std::cerr, {"zar", "user", "add", name}, 0); };
  };
  {
    testing::PtyChild child(project_.Path(), add("dave"));
    ASSERT_TRUE(child.WaitFor("Password: ")) << child.Screen();
    ASSERT_TRUE(child.WaitEchoOff());
    child.Type("one\n");
    ASSERT_TRUE(child.WaitFor("Again: ")) << child.Screen();
    ASSERT_TRUE(child.WaitEchoOff());
    child.Type("two\n");
    ASSERT_TRUE(child.WaitFor("zar: passwords do not match")) << child.Screen();
    EXPECT_EQ(child.Wait(), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(users::Path(project_.Path())));
  {
    testing::PtyChild child(project_.Path(), add("erin"));
    ASSERT_TRUE(child.WaitFor("Password: ")) << child.Screen();
    ASSERT_TRUE(child.WaitEchoOff());
    child.Type("hunter2\n");
    ASSERT_TRUE(child.WaitFor("Again: ")) << child.Screen();
    ASSERT_TRUE(child.WaitEchoOff());
    child.Type("hunter2\n");
    ASSERT_TRUE(child.WaitFor("added user erin")) << child.Screen();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.Screen().find("hunter2"), std::string::npos) << child.Screen();
  }
  users::File f = Accounts();
  ASSERT_EQ(f.Users.size(), 1u);
  EXPECT_TRUE(users::CheckPassword(f.Users[0].Hash, "hunter2"));
}

}  // namespace
}  // namespace zar::cli
