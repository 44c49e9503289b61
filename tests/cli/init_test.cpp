#include "cli/commands/init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "base/fsutil.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "config/defaultfile.h"
#include "embedded/embedded.h"
#include "pty_child.h"
#include "test_util.h"
#include "users/users.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

// A read end of a pipe holding data and then the end of input.
class Input {
 public:
  explicit Input(const std::string& data) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    fd_ = fds[0];
    if (::write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) ADD_FAILURE() << "pipe write";
    ::close(fds[1]);
  }
  ~Input() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

project::InitOptions Defaults() { return project::DefaultInitOptions("/tmp/demo-dir"); }

TEST(InitPromptTest, ParseInitBool) {
  for (const char* yes : {"1", "y", "yes", "on", "true", "YES", " True "})
    EXPECT_EQ(parseInitBool(yes), std::optional<bool>(true)) << yes;
  for (const char* no : {"0", "n", "no", "off", "false", "OFF"})
    EXPECT_EQ(parseInitBool(no), std::optional<bool>(false)) << no;
  for (const char* bad : {"t", "f", "enabled", "", "yes please"}) EXPECT_EQ(parseInitBool(bad), std::nullopt) << bad;
}

TEST(InitPromptTest, AnswersComplaintsAndEndOfInput) {
  struct Case {
    std::string input;
    std::string name, host;
    int64_t port;
    bool browser, read_only;
    std::string shown;
  };
  const std::string name_p = "Name [demo-dir]: ", host_p = "Host [127.0.0.1]: ", port_p = "Port [7310]: ";
  const std::string browser_p = "Open browser [false]: ", ro_p = "Read only [false]: ";
  const std::string bad_port = "enter a port between 1 and 65535\n", bad_bool = "enter true or false\n";
  const Case cases[] = {
      // A last line without a line feed still answers; the rest keep their values unasked.
      {"demo", "demo", "127.0.0.1", 7310, false, false, name_p},
      {"", "demo-dir", "127.0.0.1", 7310, false, false, name_p},
      {"\n\n\n\n\n", "demo-dir", "127.0.0.1", 7310, false, false, name_p + host_p + port_p + browser_p + ro_p},
      {" my project \n0.0.0.0\n0\n65536\n80a\n 8080 \nYES\nt\n\n", "my project", "0.0.0.0", 8080, true, false,
       name_p + host_p + port_p + bad_port + port_p + bad_port + port_p + bad_port + port_p + browser_p + ro_p +
           bad_bool + ro_p},
      // Rejected last answers complain once and keep the value.
      {"\n\n99999", "demo-dir", "127.0.0.1", 7310, false, false, name_p + host_p + port_p + bad_port},
      {"\n\n\nmaybe", "demo-dir", "127.0.0.1", 7310, false, false, name_p + host_p + port_p + browser_p + bad_bool},
      {"\n\n+443\noff\non\n", "demo-dir", "127.0.0.1", 443, false, true, name_p + host_p + port_p + browser_p + ro_p},
  };
  for (const Case& c : cases) {
    Input in(c.input);
    LineReader reader(in.fd());
    std::ostringstream out;
    auto opts = promptInitOptions(reader, out, Defaults());
    ASSERT_TRUE(opts) << c.input;
    EXPECT_EQ(opts->Name, c.name) << c.input;
    EXPECT_EQ(opts->Host, c.host) << c.input;
    EXPECT_EQ(opts->Port, c.port) << c.input;
    EXPECT_EQ(opts->OpenBrowser, c.browser) << c.input;
    EXPECT_EQ(opts->ReadOnly, c.read_only) << c.input;
    EXPECT_EQ(out.str(), c.shown) << c.input;
  }
}

TEST(InitPromptTest, ReadErrorEndsThePrompts) {
  TempDir dir;
  int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  std::ostringstream out;
  auto opts = promptInitOptions(reader, out, Defaults());
  ::close(fd);
  ASSERT_FALSE(opts);
  EXPECT_NE(opts.error().Message().find("is a directory"), std::string::npos) << opts.error().Message();
  EXPECT_EQ(out.str(), "Name [demo-dir]: ");
}

// The files of a whole init: the project's own and the built-in document types.
class InitProjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(root_).has_value()); }

  static std::string Read(const std::string& path) {
    auto t = base::ReadFileLimited(path, 1 << 20);
    return t ? *t : "<missing>";
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Every file below root with its bytes and mode, to compare runs.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    base::Walk(root_, [&](const std::string& path, const base::DirEntry& e, const Error*) {
      if (!e.IsDir()) out[path.substr(root_.size())] = Read(path) + "|" + std::to_string(Mode(path));
      return base::WalkAction::Continue;
    });
    return out;
  }

  TempDir temp_;
  std::string root_ = temp_.Path() + "/Notes";
};

TEST_F(InitProjectTest, CreatesExactlyTheProjectFiles) {
  project::InitResult r = initProject(root_, project::InitOptions{.Name = "   "});
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  EXPECT_EQ(r.Root, root_);

  std::string cfg = root_ + "/.zevarizov/config.toml";
  EXPECT_EQ(Read(cfg), config::DefaultTOMLWith("Notes", project::InitOptions{}.server()));
  EXPECT_EQ(Mode(cfg), 0600u);
  EXPECT_EQ(Mode(root_ + "/.zevarizov"), 0755u);
  EXPECT_EQ(Read(root_ + "/_zar/icon.svg"), project::DefaultIcon());
  EXPECT_EQ(Read(root_ + "/_zar/about.md"), project::DefaultAbout());
  EXPECT_EQ(Read(root_ + "/_zar/theme.css"), project::DefaultTheme());
  EXPECT_EQ(project::DefaultIcon().size(), 244u);
  EXPECT_EQ(project::DefaultAbout().size(), 124u);
  EXPECT_EQ(project::DefaultTheme().size(), 691u);
  EXPECT_EQ(Mode(root_ + "/_zar/theme.css"), 0644u);
  EXPECT_EQ(Mode(root_ + "/_zar/layouts"), 0755u);

  std::map<std::string, std::string> want;
  want["/.zevarizov/config.toml"] = "";
  for (const char* f : {"icon.svg", "about.md", "theme.css"}) want[std::string("/_zar/") + f] = "";
  for (std::string_view p : embedded::List("layouts/")) want["/_zar/" + std::string(p)] = "";
  for (std::string_view p : embedded::List("defaults/types/")) want["/_zar/types/" + std::string(p.substr(15))] = "";
  auto have = Snapshot();
  std::vector<std::string> want_names, have_names;
  for (auto& [k, v] : want) want_names.push_back(k);
  for (auto& [k, v] : have) have_names.push_back(k);
  EXPECT_EQ(have_names, want_names);
  EXPECT_TRUE(have.count("/_zar/layouts/default.html.layout"));
  EXPECT_TRUE(have.count("/_zar/types/note/templates/full.html"));
  EXPECT_EQ(Read(root_ + "/_zar/layouts/default.css"), *embedded::Find("layouts/default.css"));

  project::InitResult again = initProject(root_, project::InitOptions{.Name = "Other", .Port = 1});
  ASSERT_TRUE(again.Err.has_value()) << again.Err.error().Message();
  EXPECT_EQ(Snapshot(), have);
}

class InitCommandTest : public ::testing::Test {
 protected:
  struct Ran {
    int code;
    std::string out, err;
  };
  Ran Exec(std::vector<std::string> args, const std::string& input = "") {
    Input in(input);
    std::ostringstream out, err;
    int code = run(out, err, args, in.fd());
    return {code, out.str(), err.str()};
  }
  TempDir dir_;
  Chdir cd_{dir_.Path()};
};

TEST_F(InitCommandTest, WithoutAConsoleTheDefaultsAreWrittenAndNothingIsAsked) {
  TempDir elsewhere;
  // --root and the words after init change nothing: init works on the working directory.
  Ran r = Exec({"zar", "--root", elsewhere.Path(), "init", "extra", "words"}, "typed\nanswers\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Initialized project in " + dir_.Path() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / ".zevarizov"));
  auto cfg = config::Load(dir_.Path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Host, "127.0.0.1");
  EXPECT_EQ(cfg->Server.Port, 7310);
  EXPECT_FALSE(cfg->Server.OpenBrowser);
  EXPECT_FALSE(cfg->Server.ReadOnly);
  EXPECT_FALSE(std::filesystem::exists(users::Path(dir_.Path())));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "_zar/about.md"));

  // A second run keeps the settings and brings back a missing authored file.
  std::string before = testing::ReadFile(dir_ / ".zevarizov/config.toml");
  std::filesystem::remove(dir_ / "_zar/about.md");
  Ran again = Exec({"zar", "init"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(testing::ReadFile(dir_ / ".zevarizov/config.toml"), before);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "_zar/about.md"));

  // A subfolder of a project becomes a project of its own.
  std::filesystem::create_directories(dir_ / "sub");
  Chdir sub(dir_ / "sub");
  Ran nested = Exec({"zar", "init"});
  EXPECT_EQ(nested.out, "Initialized project in " + (dir_ / "sub") + "\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sub/.zevarizov/config.toml"));
}

TEST_F(InitCommandTest, BrokenAccountsFailAfterTheProjectIsMade) {
  testing::WriteFile(dir_ / ".zevarizov/users.json", "{not json");
  Ran r = Exec({"zar", "init"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("zar: ")) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".zevarizov/config.toml"));
}

TEST_F(InitCommandTest, ConsolePromptsAndHiddenAdminPassword) {
  const std::string name = std::filesystem::path(dir_.Path()).filename().string();
  {
    testing::PtyChild child(dir_.Path(), [] { return run(std::cout, std::cerr, {"zar", "init"}, 0); });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("Name [" + name + "]: ")) << child.Screen();
    child.Type("demo\n");
    ASSERT_TRUE(child.WaitFor("Host [127.0.0.1]: ")) << child.Screen();
    child.Type("\n");
    ASSERT_TRUE(child.WaitFor("Port [7310]: ")) << child.Screen();
    child.Type("80a\n");
    ASSERT_TRUE(child.WaitFor("enter a port between 1 and 65535")) << child.Screen();
    ASSERT_TRUE(child.WaitFor("Port [7310]: ")) << child.Screen();
    child.Type("8080\n");
    ASSERT_TRUE(child.WaitFor("Open browser [false]: ")) << child.Screen();
    child.Type("yes\n");
    ASSERT_TRUE(child.WaitFor("Read only [false]: ")) << child.Screen();
    child.Type("\n");
    ASSERT_TRUE(child.WaitFor("Admin password (empty for no login): ")) << child.Screen();
    // An empty password leaves sign-in off.
    ASSERT_TRUE(child.WaitEchoOff());
    child.Type("\n");
    ASSERT_TRUE(child.WaitFor("Initialized project in " + dir_.Path())) << child.Screen();
    EXPECT_EQ(child.Wait(), 0) << child.Screen();
  }
  auto cfg = config::Load(dir_.Path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Project.Name, "demo");
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_TRUE(cfg->Server.OpenBrowser);
  EXPECT_FALSE(cfg->Server.ReadOnly);
  EXPECT_FALSE(std::filesystem::exists(users::Path(dir_.Path())));

  // With the settings in place only the missing account is offered.
  {
    testing::PtyChild child(dir_.Path(), [] { return run(std::cout, std::cerr, {"zar", "init"}, 0); });
    ASSERT_TRUE(child.WaitFor("Admin password (empty for no login): ")) << child.Screen();
    ASSERT_TRUE(child.WaitEchoOff());
    child.Type("s3cret-Pw\n");
    ASSERT_TRUE(child.WaitFor("Initialized project in ")) << child.Screen();
    EXPECT_EQ(child.Wait(), 0) << child.Screen();
    EXPECT_EQ(child.Screen().find("Name ["), std::string::npos) << child.Screen();
    EXPECT_EQ(child.Screen().find("s3cret"), std::string::npos) << child.Screen();
  }
  struct stat st;
  ASSERT_EQ(::stat(users::Path(dir_.Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto accounts = users::Load(dir_.Path());
  ASSERT_TRUE(accounts) << accounts.error().Message();
  ASSERT_EQ(accounts->Users.size(), 1u);
  EXPECT_EQ(accounts->Users[0].Name, "admin");
  EXPECT_EQ(accounts->Users[0].Role, "admin");
  EXPECT_TRUE(users::CheckPassword(accounts->Users[0].Hash, "s3cret-Pw"));
}

}  // namespace
}  // namespace zar::cli
