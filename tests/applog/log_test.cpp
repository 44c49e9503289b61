#include "applog/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "../support/tempdir.h"
#include "base/fsutil.h"

namespace {

namespace fs = std::filesystem;
using zar::applog::quote;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct LogDir : ::testing::Test {
  zar::testing::TempDir temp{"zar-log-"};
  std::string root = temp.Path();
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  std::string live() const { return zar::applog::LivePath(root); }
};

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");

TEST(LogQuote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain-text_1.0", "plain-text_1.0"},
      {"a=b", "\"a=b\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"two words", "\"two words\""},
      {"no\u00a0break", "\"no\u00a0break\""},
      {"line\u2028sep", "\"line\u2028sep\""},
      {"\xff\xfe", "\xff\xfe"},  // invalid bytes need nothing
      // A control character never leaves the line: it is escaped inside the quotes.
      {"a\nb", "\"a\\nb\""},
      {"x\x01y", "\"x\\x01y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST_F(LogDir, EventLines) {
  auto log = zar::applog::Open(root).value();
  log->Event("", "");
  log->Event("warn", "auth", {"user", "bob", "detail", "two words"});
  log->Event("info", "x", {" key ", "v", "  ", "skipped", "odd"});
  log->Event("info", "y", {"\u3000wide\u00A0", "v"});  // Unicode white space at both ends
  ASSERT_TRUE(log->Close());
  std::istringstream lines(slurp(live()));
  std::string l1, l2, l3, l4;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  ASSERT_TRUE(std::regex_search(l1, kStamp)) << l1;
  EXPECT_EQ(l1.substr(24), " info note");
  EXPECT_EQ(l1[23], 'Z');
  EXPECT_EQ(l2.substr(24), " warn auth user=bob detail=\"two words\"");
  EXPECT_EQ(l3.substr(24), " info x key=v");
  EXPECT_EQ(l4.substr(24), " info y wide=v");
  struct stat st {};
  ASSERT_EQ(::stat(live().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogDir, WriteSplitsLines) {
  auto log = zar::applog::Open(root).value();
  EXPECT_EQ(log->Write("").value(), 0u);
  EXPECT_EQ(log->Write("a\nb\n").value(), 4u);
  EXPECT_EQ(log->Write("\n\n").value(), 2u);
  ASSERT_TRUE(log->Close());
  std::string text = slurp(live());
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].substr(23), "Z info note a");
  EXPECT_EQ(got[1].substr(23), "Z info note b");
  EXPECT_EQ(got[0].substr(0, 24), got[1].substr(0, 24));  // one time for one Write
  EXPECT_EQ(got[2].substr(23), "Z info note ");
}

TEST_F(LogDir, AbsentAndClosedLoggersDropSilently) {
  zar::applog::Event(nullptr, "info", "x");
  EXPECT_EQ(zar::applog::Write(nullptr, "text").value(), 0u);
  EXPECT_TRUE(zar::applog::Close(nullptr));
  auto log = zar::applog::Open(root).value();
  ASSERT_TRUE(log->Close());
  log->Event("info", "after");
  EXPECT_TRUE(log->Write("after\n"));
  EXPECT_EQ(slurp(live()), "");
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LogDir, RotatesAtTheLimitAndPrunes) {
  std::string dir = root + "/log";
  fs::create_directories(dir);
  // Nine old compressed files, one plain leftover and an unrelated file.
  for (int i = 1; i <= 9; ++i) std::ofstream(dir + "/zar.20200101T00000" + std::to_string(i) + ".000000Z.log.gz") << "x";
  std::ofstream(dir + "/zar.20190101T000000.000000Z.log") << "plain";
  std::ofstream(dir + "/other.txt") << "keep";

  auto log = zar::applog::openAt(root, 100, 8).value();
  // 24 bytes of time, " info note " and a line feed: 64 bytes of text make exactly 100.
  ASSERT_TRUE(log->Write(std::string(64, 'a')));
  // The write that reaches the limit rotates at once: the live file is new and empty.
  EXPECT_EQ(slurp(dir + "/zar.log"), "");
  auto n = names(dir);
  int gz = 0;
  for (auto& s : n) gz += s.ends_with(".log.gz");
  EXPECT_EQ(gz, 8);
  EXPECT_EQ(std::count(n.begin(), n.end(), "zar.20200101T000001.000000Z.log.gz"), 0);  // oldest gone
  EXPECT_EQ(std::count(n.begin(), n.end(), "zar.20200101T000002.000000Z.log.gz"), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "zar.20190101T000000.000000Z.log"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "other.txt"), 1);
  // The newest compressed file holds the rotated line.
  std::string newest;
  for (auto& s : n)
    if (s.ends_with(".log.gz") && s > newest) newest = s;
  EXPECT_TRUE(std::regex_match(newest, std::regex(R"(zar\.\d{8}T\d{6}\.\d{6}Z\.log\.gz)"))) << newest;
  std::string cmd = "zcat '" + dir + "/" + newest + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t got = fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(std::string(buf).substr(23, 12), "Z info note ");

  // One byte short of the limit does not rotate.
  auto log2 = zar::applog::openAt(root + "/b", 100, 8).value();
  ASSERT_TRUE(log2->Write(std::string(63, 'b')));  // 99 bytes
  EXPECT_EQ(slurp(root + "/b/log/zar.log").size(), 99u);
}

TEST_F(LogDir, ManyThreadsKeepWholeLines) {
  auto log = zar::applog::openAt(root, 64 * 1024, 8).value();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log->Event("info", "tick", {"t", std::to_string(t), "i", std::to_string(i)});
    });
  threads.clear();
  ASSERT_TRUE(log->Close());
  // Every line in the live file and the rotated files is complete.
  int lines = 0;
  for (auto& e : fs::directory_iterator(root + "/log")) {
    std::string name = e.path().string();
    std::string text;
    if (name.ends_with(".gz")) {
      FILE* p = ::popen(("zcat '" + name + "'").c_str(), "r");
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
      ::pclose(p);
    } else {
      text = slurp(name);
    }
    std::istringstream in(text);
    for (std::string l; std::getline(in, l); ++lines)
      ASSERT_TRUE(std::regex_match(l, std::regex(R"(\S+ info tick t=\d i=\d+)"))) << l;
  }
  EXPECT_EQ(lines, 8 * 500);
}

}  // namespace
