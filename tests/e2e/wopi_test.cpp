// The WOPI host through a real `zar serve` on a free loopback port, with a fake editor
// on 127.0.0.1 in the test process: launch, file information, download and save as
// the editor calls them, and a project log that never holds the access token.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "net/server.h"
#include "platform/process.h"
#include "ports.h"

namespace zar::e2e {
namespace {

using zar::testing::TempDir;

const std::string kZarBin = std::string(ZAR_BINARY_DIR) + "/bin/zar";

int zar(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {kZarBin};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::Spawn(platform::SpawnOptions{argv, {"PATH=/usr/bin:/bin"}, dir.Path(),
                                                      platform::Stdio::Null(), platform::Stdio::Null(),
                                                      platform::Stdio::Null()});
  if (!child) return -1;
  auto st = child->Wait();
  return st && st->exited ? st->code : -1;
}

struct Reply {
  int status = 0;
  std::string head, body;
};

// One request over its own connection; the reply read until the server closes.
Reply http(int port, const std::string& method, const std::string& target, const std::string& headers,
           const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                    "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

// The value of a string member of a flat JSON object.
std::string stringMember(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

TEST(WopiServe, EditorSavesThroughServeAndTheLogKeepsNoToken) {
  if (!std::filesystem::exists(kZarBin)) GTEST_SKIP() << "build the zar target first: " << kZarBin;
  net::Server editor([](net::ResponseWriter& w, net::Request& r) {
    if (r.Path != "/hosting/discovery") return net::NotFound(w, r);
    w.Headers().Set("Content-Type", "text/xml");
    (void)w.Write("<wopi-discovery><net-zone><app><action name=\"edit\" ext=\"docx\" urlsrc=\"http://" +
                  r.Host + "/edit?\"/></app></net-zone></wopi-discovery>");
  });
  ASSERT_TRUE(editor.Listen("127.0.0.1:0"));
  std::jthread editing([&] { (void)editor.Serve(); });

  TempDir dir{"zar-wopi-e2e-"};
  ASSERT_EQ(zar(dir, {"init"}), 0);
  std::string config = testing::ReadFile(dir / ".zevarizov/config.toml");
  testing::WriteFile(dir / ".zevarizov/config.toml",
                     config + "\n[editing.services.office]\nenabled = true\npublicOrigin = \"http://" +
                         editor.Addr() + "\"\n");
  testing::WriteFile(dir / "Report.docx", "v1");
  const int port = FreePort();
  ASSERT_EQ(zar(dir, {"serve", "-d", "--port", std::to_string(port)}), 0);

  Reply launch = http(port, "POST", "/api/v1/wopi/sessions", "",
                      "{\"path\":\"Report.docx\",\"service\":\"office\",\"mode\":\"edit\"}");
  ASSERT_EQ(launch.status, 200) << launch.body;
  const std::string token = stringMember(launch.body, "accessToken");
  const std::string src = stringMember(launch.body, "wopiSrc");
  ASSERT_EQ(token.size(), 64u);
  const std::string file = src.substr(src.find("/wopi/files/"));
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";

  EXPECT_EQ(http(port, "GET", file + "?access_token=" + token, "").status, 200);
  EXPECT_EQ(http(port, "GET", file + "/contents", bearer).body, "v1");
  EXPECT_EQ(http(port, "POST", file, bearer + "X-WOPI-Override: LOCK\r\nX-WOPI-Lock: L1\r\n").status, 200);
  Reply put = http(port, "POST", file + "/contents?access_token=" + token,
                   "X-WOPI-Override: PUT\r\nX-WOPI-Lock: L1\r\n", "v2");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(testing::ReadFile(dir / "Report.docx"), "v2");
  ASSERT_EQ(zar(dir, {"serve", "stop"}), 0);
  editor.Close();
  std::string log = testing::ReadFile(dir / ".zevarizov/log/zar.log");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

}  // namespace
}  // namespace zar::e2e
