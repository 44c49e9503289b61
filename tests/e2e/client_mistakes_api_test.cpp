// Requests whose fault is the client's, through a real `zar serve`: each is refused
// with a 4xx status and its message, and leaves nothing on disk. Covers bodies, WOPI
// target names and bodies, upload bodies that end early, an empty picture for the
// raster editor, names that are not UTF-8, NUL bytes in request paths, a second Host
// header, and paths too deep for the system.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "served.h"

namespace zar::e2e {
namespace {

namespace t = zar::testing;

const std::string kPngSignature = "\x89PNG\r\n\x1a\n" + std::string(16, '\0');

// The value of a string member of a flat JSON object.
std::string member(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

class ClientMistakes : public ServedProject {
 protected:
  // An office editor on loopback that only answers discovery, declared in the project
  // before the server starts.
  void WithEditor() {
    editor_ = std::make_unique<net::Server>([](net::ResponseWriter& w, net::Request& r) {
      if (r.Path != "/hosting/discovery") return net::NotFound(w, r);
      w.Headers().Set("Content-Type", "text/xml");
      (void)w.Write("<wopi-discovery><net-zone><app><action name=\"edit\" ext=\"docx\" urlsrc=\"http://" + r.Host +
                    "/edit?\"/></app></net-zone></wopi-discovery>");
    });
    ASSERT_TRUE(editor_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)editor_->Serve(); });
    std::filesystem::path config = dir_ / ".zevarizov/config.toml";
    t::WriteFile(config, t::ReadFile(config) + "\n[editing.services.office]\nenabled = true\npublicOrigin = \"http://" +
                             editor_->Addr() + "\"\n");
  }
  void TearDown() override {
    ServedProject::TearDown();
    if (editor_) editor_->Close();
  }
  // A request whose body stops after `sent` although it declares `declared` bytes.
  Reply ShortBody(const std::string& method, const std::string& target, Headers h, size_t declared,
                  const std::string& sent) {
    int fd = Connect(port_);
    if (fd < 0) return {};
    h.push_back({"Content-Length", std::to_string(declared)});
    SendAll(fd, RequestText(port_, method, target, h, sent));
    ::shutdown(fd, SHUT_WR);
    return ReadReply(fd);
  }

  std::unique_ptr<net::Server> editor_;
  std::jthread serving_;
};

TEST_F(ClientMistakes, AnswerFourHundredsAndLeaveNothingBehind) {
  t::WriteFile(dir_ / "Report.docx", "v1");
  t::WriteFile(dir_ / "empty.png", "");
  t::WriteFile(dir_ / "docs/a.txt", "a");
  WithEditor();
  Serve();

  Reply launch =
      Post("/api/v1/wopi/sessions", R"({"path":"Report.docx","service":"office","mode":"edit"})");
  ASSERT_EQ(launch.status, 200) << launch.body;
  const std::string src = member(launch.body, "wopiSrc");
  const std::string wopi = src.substr(src.find("/wopi/files/"));
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + member(launch.body, "accessToken")};
  ASSERT_EQ(Http(port_, "POST", wopi, {bearer, {"X-WOPI-Override", "LOCK"}, {"X-WOPI-Lock", "L1"}}).status, 200);
  auto relative = [&](const std::string& header, const std::string& name) {
    return Headers{bearer, {"X-WOPI-Override", "PUT_RELATIVE"}, {header, name}};
  };

  struct Case {
    std::string what, method, target;
    Headers headers;
    std::string body;
    int status;
    std::string answer;
  };
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  const std::string nul = "400 Bad Request: invalid NUL in request path";
  const std::vector<Case> cases = {
      {"content named with a NUL", "GET", "/api/v1/content/docs/a.txt%00.png", {}, "", 400, nul},
      {"binary named with a NUL", "GET", "/api/v1/binary/docs/a.txt%00.png", {}, "", 400, nul},
      {"raster named with a NUL", "GET", "/api/v1/raster/docs/a.txt%00.png", {}, "", 400, nul},
      {"analysis named with a NUL", "GET", "/api/v1/analysis/docs/a.txt%00.png", {}, "", 400, nul},
      {"refs/version named with a NUL", "GET", "/api/v1/refs/version/docs/a.txt%00.png", {}, "", 400, nul},
      {"convert targets named with a NUL", "GET", "/api/v1/convert-targets/docs/a.txt%00.png", {}, "", 400, nul},
      {"a second Host", "GET", "/api/v1/files", {{"Host", "elsewhere.example"}}, "", 400,
       "400 Bad Request: too many Host headers"},
      {"folder named in no UTF-8", "POST", "/api/v1/fs/mkdir", {}, "{\"dir\":\"docs\",\"name\":\"\xff\xfeq\"}", 400,
       "unusable name: not valid UTF-8\n"},
      {"rename to no UTF-8", "POST", "/api/v1/fs/rename", {}, "{\"path\":\"docs/a.txt\",\"name\":\"\xff.txt\"}", 400,
       "unusable name: not valid UTF-8\n"},
      {"link named in no UTF-8", "POST", "/api/v1/fs/link", {},
       "{\"links\":[{\"target\":\"docs/a.txt\",\"path\":\"docs/\xfe.txt\"}]}", 400, "unusable name: not valid UTF-8\n"},
      {"upload 2100 folders deep", "POST", "/api/v1/binary/" + deep + "x.bin", {}, "x", 404,
       "file not found: the path is longer than the system allows\n"},
      {"read 2100 folders deep", "GET", "/api/v1/content/" + deep + "x.md", {}, "", 404,
       "file not found: the path is longer than the system allows\n"},
      {"cover body null", "PUT", "/api/v1/covers", {}, "null", 400, "empty image\n"},
      {"cover without image", "PUT", "/api/v1/covers", {}, R"({"image":""})", 400, "empty image\n"},
      {"cover in no volume", "PUT", "/api/v1/covers/docs", {}, R"({"image":"@nope/x.jpg"})", 400,
       "unknown volume: nope\n"},
      {"empty picture", "GET", "/api/v1/raster/empty.png", {}, "", 400, "not a still image\n"},
      {"upload named in no UTF-8", "POST", "/api/v1/binary/docs/%FFa.bin", {}, "x", 400,
       "unusable name: not valid UTF-8\n"},
      {"raster named in no UTF-8", "POST", "/api/v1/raster/docs/%FFb.png", {}, kPngSignature, 400,
       "unusable name: not valid UTF-8\n"},
      {"WOPI name with a colon", "POST", wopi, relative("X-WOPI-RelativeTarget", "a:b.docx"), "new", 400,
       "invalid WOPI target name\n"},
      {"WOPI device name", "POST", wopi, relative("X-WOPI-RelativeTarget", "con.docx"), "new", 400,
       "invalid WOPI target name\n"},
      {"WOPI name of 300 bytes", "POST", wopi, relative("X-WOPI-RelativeTarget", std::string(295, 'x') + ".docx"),
       "new", 400, "invalid WOPI target name\n"},
      {"WOPI suggestion with a colon", "POST", wopi, relative("X-WOPI-SuggestedTarget", "a:b.docx"), "new", 400,
       "invalid WOPI target name\n"},
  };
  for (const Case& c : cases) {
    Reply r = Http(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }

  struct Short {
    std::string what, method, target;
    Headers headers;
    int status;
    std::string answer;
  };
  const std::vector<Short> shorts = {
      {"new upload", "POST", "/api/v1/binary/docs/new.bin", {}, 400, "unexpected EOF\n"},
      {"WOPI save", "POST", wopi + "/contents", {bearer, {"X-WOPI-Override", "PUT"}, {"X-WOPI-Lock", "L1"}}, 400,
       "WOPI request body is incomplete\n"},
  };
  for (const Short& c : shorts) {
    Reply r = ShortBody(c.method, c.target, c.headers, 100, "0123456789");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }

  // Nothing the refusals named was made, and the edited file is as it was.
  for (const char* folder : {"", "docs"}) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / folder)) {
      const std::string name = entry.path().filename().string();
      if (name != ".zevarizov" && name != "_zar" && name != "err.txt") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> want =
        *folder ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{"Report.docx", "docs", "empty.png"};
    EXPECT_EQ(names, want) << folder;
  }
  EXPECT_EQ(t::ReadFile(dir_ / "Report.docx"), "v1");
  EXPECT_EQ(Get("/api/v1/covers").body, "{}\n");
}

}  // namespace
}  // namespace zar::e2e
