// A project served by a real `zar serve -d` on a free loopback port, and a raw HTTP
// client for it: one request per connection, or a connection the test drives itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../support/tempdir.h"
#include "platform/process.h"
#include "ports.h"

namespace zar::e2e {

inline const std::string kServedZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

struct Ran {
  int code = -1;
  std::string err;
};

// Runs zar in dir with args; stdin from stdin_path when given.
inline Ran RunIn(const zar::testing::TempDir& dir, std::vector<std::string> args, const std::string& stdin_path = "") {
  std::vector<std::string> argv = {kServedZar};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts{argv,
                              {"PATH=/usr/bin:/bin"},
                              dir.Path(),
                              stdin_path.empty() ? platform::Stdio::Null() : platform::Stdio::File(stdin_path),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir / "err.txt")};
  Ran r;
  auto child = platform::Spawn(std::move(opts));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return r;
  auto st = child->Wait();
  r.code = st && st->exited ? st->code : -1;
  r.err = zar::testing::ReadFile(dir / "err.txt");
  return r;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The request's head and body; a Content-Length is added for bodies (and for POST,
// PUT and PATCH) unless the headers declare a length or a chunked body.
inline std::string RequestText(int port, const std::string& method, const std::string& target,
                               const Headers& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    has_length = has_length || k == "Content-Length" || k == "Transfer-Encoding";
  }
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return req + "\r\n" + body;
}

inline void SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // A server may answer and close before it read everything (413): no SIGPIPE then.
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads the whole reply and closes fd.
inline Reply ReadReply(int fd) {
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply r;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  r.status = std::stoi(head.substr(9, 3));
  size_t at = line_end;
  while (at != std::string::npos && at < head.size()) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  if (r.Header("transfer-encoding") == "chunked") {
    size_t p = 0;
    while (p < rest.size()) {
      size_t eol = rest.find("\r\n", p);
      size_t len = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (len == 0) break;
      r.body += rest.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

inline Reply Http(int port, const std::string& method, const std::string& target, const Headers& headers = {},
                  const std::string& body = "") {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, RequestText(port, method, target, headers, body));
  return ReadReply(fd);
}

// A project served by `zar serve -d` for the length of one test.
class ServedProject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
    ASSERT_EQ(RunIn(dir_, {"init"}).code, 0);
  }
  void TearDown() override {
    if (port_ > 0) RunIn(dir_, {"serve", "stop"});
  }
  void Serve() {
    Ran scan = RunIn(dir_, {"scan"});
    ASSERT_EQ(scan.code, 0) << scan.err;
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    Ran up = RunIn(dir_, {"serve", "-d", "--port", std::to_string(port_)});
    ASSERT_EQ(up.code, 0) << up.err;
  }
  // Replaces the line of section that begins with key by "key = value".
  void SetConfigValue(const std::string& section, const std::string& key, const std::string& value) {
    std::filesystem::path p = dir_ / ".zevarizov/config.toml";
    std::string text = zar::testing::ReadFile(p);
    size_t s = text.find("[" + section + "]\n");
    ASSERT_NE(s, std::string::npos);
    size_t at = text.find("\n" + key + " ", s);
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, key + " = " + value);
    zar::testing::WriteFile(p, text);
  }
  Reply Get(const std::string& target, const Headers& h = {}) { return Http(port_, "GET", target, h); }
  Reply Post(const std::string& target, const std::string& body, const Headers& h = {}) {
    return Http(port_, "POST", target, h, body);
  }
  // Runs a program in the project (or in cwd); its standard output, its standard error
  // left in ToolErr().
  std::string Tool(std::vector<std::string> argv, int* code = nullptr, const std::string& cwd = "") {
    std::filesystem::remove(dir_ / "tool.out");  // the child appends
    std::filesystem::remove(dir_ / "tool.err");
    platform::SpawnOptions opts{std::move(argv),
                                {"PATH=/usr/bin:/bin"},
                                cwd.empty() ? dir_.Path() : cwd,
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / "tool.out"),
                                platform::Stdio::File(dir_ / "tool.err")};
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return "";
    auto st = child->Wait();
    if (code) *code = st && st->exited ? st->code : -1;
    return zar::testing::ReadFile(dir_ / "tool.out");
  }
  std::string ToolErr() const { return zar::testing::ReadFile(dir_ / "tool.err"); }
  // curl's status line, headers and body for one request to the server.
  std::string Curl(std::vector<std::string> args, const std::string& target) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + target);
    return Tool(std::move(argv));
  }
  static std::string HeaderOf(const std::string& reply, const std::string& name) {
    std::string lower = reply;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    size_t from = at + name.size() + 4;
    return reply.substr(from, reply.find("\r\n", from) - from);
  }
  static std::string BodyOf(const std::string& reply) {
    size_t at = reply.rfind("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
  }
  // The project log once it holds want (or after a generous wait).
  std::string WaitForLog(const std::string& want) {
    std::string log;
    for (int i = 0; i < 1000 && log.find(want) == std::string::npos; ++i) {
      log = zar::testing::ReadFile(dir_ / ".zevarizov/log/zar.log");
      if (log.find(want) == std::string::npos) ::usleep(20000);
    }
    return log;
  }
  // The line of the project log that holds want, once it is there; "" when it never is.
  std::string LogLine(const std::string& want) {
    const std::string log = WaitForLog(want);
    const size_t at = log.find(want);
    if (at == std::string::npos) return "";
    const size_t start = log.rfind('\n', at) + 1;
    return log.substr(start, log.find('\n', at) - start);
  }

  zar::testing::TempDir dir_{"zar-served-"};
  int port_ = 0;
};

}  // namespace zar::e2e
