#include "platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/fd.h"
#include "test_util.h"

namespace zar::platform {
namespace {

TEST(ReadPassword, ReadsOneLineFromAPipe) {
  struct Case {
    std::string input;
    std::string want;  // "" with fails: ErrNoPassword
    bool fails;
    std::string rest;  // what stays unread
  } cases[] = {
      {"s3cret\nnext line\n", "s3cret", false, "next line\n"},
      {"with spaces \r\n", "with spaces ", false, ""},
      {"no newline", "no newline", false, ""},
      {"\n", "", false, ""},
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    auto in = MakePipe();
    auto prompt = MakePipe();
    ASSERT_TRUE(in && prompt);
    ASSERT_TRUE(WriteAll(in->write, c.input));
    in->write.Reset();
    auto pw = ReadPassword("Password: ", in->read.Get(), prompt->write.Get());
    prompt->write.Reset();
    EXPECT_EQ(*ReadAll(prompt->read, 1024), "Password: ");
    if (c.fails) {
      ASSERT_FALSE(pw);
      EXPECT_TRUE(pw.error().Is(ErrNoPassword));
    } else {
      ASSERT_TRUE(pw) << pw.error().Message();
      EXPECT_EQ(*pw, c.want);
    }
    EXPECT_EQ(*ReadAll(in->read, 1024), c.rest);
  }
}

TEST(Terminal, PipesAreNotTerminals) {
  auto p = MakePipe();
  ASSERT_TRUE(p);
  EXPECT_FALSE(IsTerminal(p->read.Get()));
  EXPECT_EQ(TerminalWidth(p->read.Get()), 0);
}

// A pseudo-terminal stands in for the user's: the test types on the master side.
class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master_.Valid());
    ASSERT_EQ(::grantpt(master_.Get()), 0);
    ASSERT_EQ(::unlockpt(master_.Get()), 0);
    slave_.Reset(::open(::ptsname(master_.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave_.Valid());
  }
  bool Echo() {
    termios t;
    ::tcgetattr(slave_.Get(), &t);
    return (t.c_lflag & ECHO) != 0;
  }
  Fd master_, slave_;
};

TEST_F(Pty, WidthAndTerminalness) {
  EXPECT_TRUE(IsTerminal(slave_.Get()));
  winsize ws{};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(::ioctl(master_.Get(), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(TerminalWidth(slave_.Get()), 123);
}

TEST_F(Pty, PasswordIsNotEchoedAndEchoComesBack) {
  ASSERT_TRUE(Echo());
  Result<std::string> pw;
  std::thread reader([&] { pw = ReadPassword("Password: ", slave_.Get(), slave_.Get()); });
  // Typing before echo is off would be echoed (and flushed by TCSAFLUSH).
  ASSERT_TRUE(testing::Eventually([&] { return !Echo(); }));
  ASSERT_TRUE(WriteAll(master_, "hunter2\n"));
  reader.join();
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(*pw, "hunter2");
  EXPECT_TRUE(Echo());

  std::string shown;
  ::fcntl(master_.Get(), F_SETFL, O_NONBLOCK);
  char buf[256];
  for (ssize_t n; (n = ::read(master_.Get(), buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(shown, "Password: \r\n");  // the prompt and our newline, never the password
}

}  // namespace
}  // namespace zar::platform
