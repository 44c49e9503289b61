// Symbolic links inside a served project, signed in as a reader, a writer and an admin:
// every route that takes a path refuses one that leads into .zevarizov (its session key
// and accounts) or out of its volume, for reads, writes over existing files and new
// files alike, and nothing behind the links is read or changed. The command words are
// held to the same rule.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/png.h"
#include "base/hash.h"
#include "net/server.h"
#include "served.h"

namespace zar::e2e {
namespace {

namespace fs = std::filesystem;
using zar::testing::ReadFile;
using zar::testing::TempDir;
using zar::testing::WriteFile;

const std::string kReserved = "path is reserved by zar";
const std::string kEscapes = "path escapes project root";
// The file kinds the routes are meant for; every secret exists once in each kind.
const std::vector<std::string> kExts = {"txt", "png", "wav", "canvas", "docx", "note", "article"};

// A WAV file the audio routes take: 16-bit mono, no samples.
std::string Wav() {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  return "RIFF" + le(36, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) +
         le(16, 2) + "data" + le(0, 4);
}

// The bytes of the secret of one kind, marked with where it lies.
std::string Secret(const std::string& where, const std::string& ext) {
  if (ext == "png") return zar::testing::PaddedPng(200);
  if (ext == "wav") return Wav();
  if (ext == "canvas") return "{\"nodes\":[{\"id\":\"" + where + "\",\"type\":\"text\",\"text\":\"secret\"}]}";
  if (ext == "note") return "{\"title\":\"" + where + " secret\",\"body\":\"\"}";
  if (ext == "article") return "{\"title\":\"" + where + " secret\",\"authors\":[\"x\"],\"blocks\":[]}";
  return where + "-secret-" + ext + "\n";
}

// What is behind a folder, not following links: regular files by content, links by
// their text, folders by what they hold.
void SnapshotInto(const fs::path& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = prefix + entry.path().filename().string();
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "<dir>";
      SnapshotInto(entry.path(), name + "/", out);
    } else {
      out[name] = ReadFile(entry.path());
    }
  }
}

std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  SnapshotInto(dir, "", out);
  return out;
}

using State = std::map<std::string, std::map<std::string, std::string>>;

// The secrets are as they were and nothing a refused request would have made exists.
// The project's own stores and log in .zevarizov change with any run and are left out.
void ExpectUntouched(const State& before, const State& after) {
  auto watched = [](const std::string& where, const std::string& name) {
    if (where != "zevarizov") return true;
    if (name.find('/') != std::string::npos) return false;
    return name.starts_with("s.") || name.starts_with("new.") || name.starts_with("renamed") || name == "users.json" ||
           name == "session.key" || name == "n" || name == "n.txt" || name == "ln.txt" || name == "out.jpg" ||
           name == "a.txt";
  };
  for (const auto& [where, entries] : before) {
    const auto& now = after.at(where);
    for (const auto& [name, content] : entries) {
      if (!watched(where, name)) continue;
      auto it = now.find(name);
      if (it == now.end()) {
        ADD_FAILURE() << where << "/" << name << " is gone";
        continue;
      }
      EXPECT_EQ(it->second, content) << where << "/" << name << " changed";
    }
    for (const auto& [name, content] : now) {
      if (!watched(where, name)) continue;
      EXPECT_TRUE(entries.contains(name)) << where << "/" << name << " appeared";
    }
  }
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The value of a string member of a flat JSON object.
std::string Member(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

struct Call {
  std::string method, target, body;
  Headers headers;
};

// One route family: the kind of file it is for, the capability it asks, whether it
// names a folder (a destination) rather than a file, and whether it acts on the named
// entry itself (its record, a rename, move, copy or trash of it) rather than its bytes.
struct Route {
  std::string name, ext, cap;
  bool folder = false;
  std::function<Call(const std::string& path)> make;
  bool entry = false;
};

// One way through a link: the path the request names, the refusal it must get, and
// whether the path names a link itself (which an entry route acts on, not refuses).
struct Target {
  std::string path, refusal;
  bool link = false;
};

class SymlinkEscape : public ServedProject {
 protected:
  void SetUp() override {
    ServedProject::SetUp();
    if (IsSkipped()) return;
    editor_.emplace([](net::ResponseWriter& w, net::Request& r) {
      if (r.Path != "/hosting/discovery") return net::NotFound(w, r);
      w.Headers().Set("Content-Type", "text/xml");
      (void)w.Write("<wopi-discovery><net-zone><app><action name=\"view\" ext=\"docx\" urlsrc=\"http://" + r.Host +
                    "/view?\"/><action name=\"edit\" ext=\"docx\" urlsrc=\"http://" + r.Host +
                    "/edit?\"/></app></net-zone></wopi-discovery>");
    });
    ASSERT_TRUE(editor_->Listen("127.0.0.1:0"));
    editing_ = std::jthread([this] { (void)editor_->Serve(); });
    WriteFile(dir_ / ".zevarizov/config.toml", ReadFile(dir_ / ".zevarizov/config.toml") +
                                                   "\n[editing.services.office]\nenabled = true\npublicOrigin = "
                                                   "\"http://" + editor_->Addr() + "\"\n");

    WriteFile(dir_ / "pw.txt", "s3cret\n");
    ASSERT_EQ(RunIn(dir_, {"user", "passwd", "admin", "--password-stdin"}, dir_ / "pw.txt").code, 0);
    ASSERT_EQ(RunIn(dir_, {"user", "add", "reader", "--allow", "read", "--password-stdin"}, dir_ / "pw.txt").code, 0);
    ASSERT_EQ(RunIn(dir_, {"user", "add", "writer", "--allow", "read,write", "--password-stdin"}, dir_ / "pw.txt").code,
              0);
    fs::remove(dir_ / "pw.txt");

    Ran vol = RunIn(dir_, {"volume", "add", "ext", ext_.Path()});
    ASSERT_EQ(vol.code, 0) << vol.err;
    for (const std::string& ext : kExts) {
      WriteFile(dir_ / (".zevarizov/s." + ext), Secret("reserved", ext));
      WriteFile(out_ / ("s." + ext), Secret("outside", ext));
    }
    WriteFile(dir_ / "b/a.txt", "a\n");
    WriteFile(dir_ / "b/c/keep.txt", "keep\n");
    WriteFile(dir_ / "b/pic.png", zar::testing::PaddedPng(200));
    WriteFile(dir_ / "b/ml.txt", "ZAR-LINK/1\ntarget: @home/b/a.txt\n");
    // A site export, whose files the site route serves.
    WriteFile(dir_ / "site/.zar-compile.json", "{}\n");
    fs::create_directory_symlink("../.zevarizov", dir_ / "site/zl");
    fs::create_directory_symlink(out_.Path(), dir_ / "site/od");
    fs::create_directory_symlink("../.zevarizov", dir_ / "b/zl");
    fs::create_directory_symlink(out_.Path(), dir_ / "b/od");
    fs::create_directory_symlink(dir_.Path() + "/.zevarizov", ext_ / "zl");
    for (const std::string& ext : kExts) {
      fs::create_symlink("../.zevarizov/s." + ext, dir_ / ("b/zf." + ext));
      fs::create_symlink(out_.Path() + "/s." + ext, dir_ / ("b/of." + ext));
    }
    Ran scan = RunIn(dir_, {"volume", "scan", "ext"});
    ASSERT_EQ(scan.code, 0) << scan.err;
    Serve();
    for (const char* name : {"reader", "writer", "admin"}) {
      Reply r = Http(port_, "POST", "/api/v1/login", {}, std::string("{\"name\":\"") + name +
                                                            "\",\"password\":\"s3cret\"}");
      std::string cookie = r.Header("set-cookie");
      ASSERT_FALSE(cookie.empty()) << name << ": " << r.status << " " << r.body;
      cookies_[name] = cookie.substr(0, cookie.find(';'));
    }
  }
  void TearDown() override {
    ServedProject::TearDown();
    if (editor_) editor_->Close();
  }

  // The paths through every link to a file of kind ext, and the one written into
  // .zevarizov, refused the same way.
  std::vector<Target> FileTargets(const std::string& ext) const {
    return {
        {"b/zl/s." + ext, kReserved},    {"b/zl/new." + ext, kReserved}, {"b/zf." + ext, kReserved, true},
        {"@ext/zl/s." + ext, kReserved}, {"b/od/s." + ext, kEscapes},    {"b/od/new." + ext, kEscapes},
        {"b/of." + ext, kEscapes, true}, {".zevarizov/s." + ext, kReserved},
    };
  }
  // The linked folders themselves, as destinations.
  std::vector<Target> FolderTargets() const {
    return {{"b/zl", kReserved}, {"@ext/zl", kReserved}, {"b/od", kEscapes}, {".zevarizov", kReserved}};
  }

  // Everything behind the links and beside them, to compare before and after.
  // The end of a background job: 400 with its error when it failed, else 200.
  Reply Finished(const std::string& id, const Headers& auth) {
    for (int i = 0; i < 200; ++i) {
      Reply st = Http(port_, "GET", "/api/v1/fs/operations/" + id, auth);
      const std::string state = Member(st.body, "state");
      if (state == "failed") return Reply{400, {}, Member(st.body, "error")};
      if (state != "running") return Reply{200, {}, st.body};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Reply{0, {}, "still running: " + id};
  }

  State Snap() const {
    return {{"zevarizov", Snapshot(dir_ / ".zevarizov")}, {"outside", Snapshot(out_.Path())},
            {"b", Snapshot(dir_ / "b")}, {"ext", Snapshot(ext_.Path())}, {"site", Snapshot(dir_ / "site")}};
  }

  TempDir out_{"zar-escape-out-"};
  TempDir ext_{"zar-escape-ext-"};
  std::optional<net::Server> editor_;
  std::jthread editing_;
  std::map<std::string, std::string> cookies_;
};


Call Get(const std::string& prefix, const std::string& path) { return {"GET", "/api/v1/" + prefix + path, "", {}}; }
Call Send(const std::string& method, const std::string& target, const std::string& body, Headers h = {}) {
  return {method, target, body, std::move(h)};
}

// The version tag of a file as the content routes give it: "mtime_ns-size".
std::string VersionTag(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  const int64_t ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return Quoted(std::to_string(ns) + "-" + std::to_string(st.st_size));
}

std::vector<Route> Routes(const std::string& thumb_jpeg, const fs::path& project) {
  auto version = [](const std::string& body) {
    return Headers{{"If-Match", Quoted("sha256:" + base::Sha256Hex(body))}};
  };
  auto wopi = [](const std::string& mode) {
    return [mode](const std::string& p) {
      return Send("POST", "/api/v1/wopi/sessions",
                  "{\"path\":" + Quoted(p) + ",\"service\":\"office\",\"mode\":\"" + mode + "\"}");
    };
  };
  auto paths = [](const std::string& p, const std::string& dest) {
    return "{\"paths\":[" + Quoted(p) + "],\"dest\":" + Quoted(dest) + "}";
  };
  auto job = [](const std::string& kind, const std::string& p, const std::string& dest) {
    return "{\"kind\":\"" + kind + "\",\"paths\":[" + Quoted(p) + "]" + (dest.empty() ? "" : ",\"dest\":" + Quoted(dest)) +
           "}";
  };
  return {
      // Reads.
      {"GET content", "txt", "read", false, [](auto& p) { return Get("content/", p); }},
      {"GET content (media)", "wav", "read", false, [](auto& p) { return Get("content/", p); }},
      {"GET binary", "txt", "read", false, [](auto& p) { return Get("binary/", p); }},
      {"GET thumb", "png", "read", false, [](auto& p) { return Get("thumb/", p); }},
      {"GET thumb (text card)", "txt", "read", false, [](auto& p) { return Get("thumb/", p); }},
      {"GET render", "png", "read", false, [](auto& p) { return Get("render/", p); }},
      {"GET raster", "png", "read", false, [](auto& p) { return Get("raster/", p); }},
      {"GET exif", "png", "read", false, [](auto& p) { return Get("exif/", p); }},
      {"GET analysis", "txt", "read", false, [](auto& p) { return Get("analysis/", p); }},
      {"GET canvas", "canvas", "read", false, [](auto& p) { return Get("canvas/", p); }},
      {"GET refs/version", "txt", "read", false, [](auto& p) { return Get("refs/version/", p); }},
      {"GET meta/for", "txt", "read", false, [](auto& p) { return Get("meta/for/", p); }},
      {"GET convert-targets", "png", "read", false, [](auto& p) { return Get("convert-targets/", p); }},
      {"GET link-resolve", "txt", "read", false, [](auto& p) { return Get("link-resolve/", p); }},
      {"GET files", "txt", "read", false, [](auto& p) { return Get("files/", p); }, true},
      {"GET types/note", "note", "read", false, [](auto& p) { return Get("types/note/", p); }},
      {"GET agent/work-package", "", "read", true, [](auto& p) { return Get("agent/work-package?folder=", p); }},
      {"POST wopi/sessions view", "docx", "read", false, wopi("view")},
      {"PUT thumb", "png", "read", false,
       [thumb_jpeg](auto& p) { return Send("PUT", "/api/v1/thumb/" + p, thumb_jpeg, {{"If-Match", "\"1-1\""}}); }},
      // Writes over the file, or of a new one in its place.
      {"PUT content", "txt", "write", false, [](auto& p) { return Send("PUT", "/api/v1/content/" + p, "pwned"); }},
      {"POST binary", "txt", "write", false, [](auto& p) { return Send("POST", "/api/v1/binary/" + p, "pwned"); }},
      {"PUT binary", "txt", "write", false,
       [version](auto& p) {
         return Send("PUT", "/api/v1/binary/" + p, "pwned",
                     version(Secret(p.find("od/") != std::string::npos || p.find("of.") != std::string::npos
                                        ? "outside"
                                        : "reserved",
                                    "txt")));
       }},
      {"PUT raster", "png", "write", false,
       [](auto& p) { return Send("PUT", "/api/v1/raster/" + p, zar::testing::PaddedPng(100)); }},
      {"POST raster", "png", "write", false,
       [](auto& p) { return Send("POST", "/api/v1/raster/" + p, zar::testing::PaddedPng(100)); }},
      {"PUT audio", "wav", "write", false, [](auto& p) { return Send("PUT", "/api/v1/audio/" + p, Wav()); }},
      {"POST audio", "wav", "write", false, [](auto& p) { return Send("POST", "/api/v1/audio/" + p, Wav()); }},
      {"fs/rename", "txt", "write", false,
       [](auto& p) { return Send("POST", "/api/v1/fs/rename", "{\"path\":" + Quoted(p) + ",\"name\":\"renamed.txt\"}"); },
       true},
      {"fs/move out", "txt", "write", false, [paths](auto& p) { return Send("POST", "/api/v1/fs/move", paths(p, "b/c")); },
       true},
      {"fs/copy out", "txt", "write", false, [paths](auto& p) { return Send("POST", "/api/v1/fs/copy", paths(p, "b/c")); },
       true},
      {"fs/trash", "txt", "write", false,
       [](auto& p) { return Send("POST", "/api/v1/fs/trash", "{\"paths\":[" + Quoted(p) + "]}"); }, true},
      {"fs/operations copy out", "txt", "write", false,
       [job](auto& p) { return Send("POST", "/api/v1/fs/operations", job("copy", p, "b/c")); }, true},
      {"fs/operations move out", "txt", "write", false,
       [job](auto& p) { return Send("POST", "/api/v1/fs/operations", job("move", p, "b/c")); }, true},
      {"fs/operations trash", "txt", "write", false,
       [job](auto& p) { return Send("POST", "/api/v1/fs/operations", job("trash", p, "")); }, true},
      {"fs/link to", "txt", "write", false,
       [](auto& p) {
         return Send("POST", "/api/v1/fs/link", "{\"links\":[{\"target\":" + Quoted(p) + ",\"path\":\"b/ln.txt\"}]}");
       }},
      {"fs/link-retarget", "txt", "write", false,
       [project](auto& p) {
         return Send("POST", "/api/v1/fs/link-retarget", "{\"link\":\"b/ml.txt\",\"target\":" + Quoted(p) + "}",
                     {{"If-Match", VersionTag(project / "b/ml.txt")}});
       }},
      {"PUT covers", "png", "write", false,
       [](auto& p) { return Send("PUT", "/api/v1/covers/b", "{\"image\":" + Quoted(p) + "}"); }},
      {"convert from", "png", "write", false,
       [](auto& p) { return Send("POST", "/api/v1/convert", "{\"src\":" + Quoted(p) + ",\"dest\":\"b/out.jpg\"}"); }},
      {"refs/repair", "note", "write", false,
       [](auto& p) {
         return Send("POST", "/api/v1/refs/repair",
                     "{\"source\":" + Quoted(p) +
                         ",\"location\":\"x\",\"expectedTarget\":\"y\",\"target\":\"b/a.txt\",\"version\":\"sha256:" +
                         std::string(64, '0') + "\"}");
       }},
      {"POST wopi/sessions edit", "docx", "write", false, wopi("edit")},
      {"types/article/apply", "article", "write", false,
       [](auto& p) {
         return Send("POST", "/api/v1/types/article/apply/authors", "{\"value\":\"y\",\"paths\":[" + Quoted(p) + "]}");
       }},
      // Writes into the linked folder.
      {"fs/move into", "", "write", true,
       [paths](auto& p) { return Send("POST", "/api/v1/fs/move", paths("b/a.txt", p)); }},
      // A link may be moved, but not into a folder that leads out or into .zevarizov.
      {"fs/move link into", "", "write", true,
       [paths](auto& p) { return Send("POST", "/api/v1/fs/move", paths("b/of.txt", p)); }},
      {"fs/operations move link into", "", "write", true,
       [job](auto& p) { return Send("POST", "/api/v1/fs/operations", job("move", "b/zf.txt", p)); }},
      {"fs/copy into", "", "write", true,
       [paths](auto& p) { return Send("POST", "/api/v1/fs/copy", paths("b/a.txt", p)); }},
      {"fs/operations copy into", "", "write", true,
       [job](auto& p) { return Send("POST", "/api/v1/fs/operations", job("copy", "b/a.txt", p)); }},
      {"fs/mkdir", "", "write", true,
       [](auto& p) { return Send("POST", "/api/v1/fs/mkdir", "{\"dir\":" + Quoted(p) + ",\"name\":\"n\"}"); }},
      {"fs/create", "", "write", true,
       [](auto& p) { return Send("POST", "/api/v1/fs/create", "{\"dir\":" + Quoted(p) + ",\"name\":\"n.txt\"}"); }},
      {"fs/link into", "", "write", true,
       [](auto& p) {
         return Send("POST", "/api/v1/fs/link",
                     "{\"links\":[{\"target\":\"b/a.txt\",\"path\":" + Quoted(p + "/ln.txt") + "}]}");
       }},
      {"convert into", "", "write", true,
       [](auto& p) {
         return Send("POST", "/api/v1/convert", "{\"src\":\"b/pic.png\",\"dest\":" + Quoted(p + "/out.jpg") + "}");
       }},
  };
}

TEST_F(SymlinkEscape, EveryRouteRefusesPathsThroughLinksForEveryRole) {
  Reply card = Get("/api/v1/thumb/b/a.txt", {{"Cookie", cookies_["reader"]}});
  ASSERT_EQ(card.status, 200) << card.body;
  const State before = Snap();
  for (const char* role : {"reader", "writer", "admin"}) {
    const bool writes = std::string(role) != "reader";
    const Headers auth = {{"Cookie", cookies_[role]}};
    for (const Route& route : Routes(card.body, dir_.Path())) {
      for (const Target& t : route.folder ? FolderTargets() : FileTargets(route.ext)) {
        // What an entry route does to a link itself is EntryRoutesActOnTheLinkItself's.
        if (route.entry && t.link) continue;
        Call c = route.make(t.path);
        Headers h = auth;
        h.insert(h.end(), c.headers.begin(), c.headers.end());
        Reply r = Http(port_, c.method, c.target, h, c.body);
        const std::string what = std::string(role) + " " + route.name + " " + t.path;
        // A background job plans its paths once it runs: its refusal is its failure.
        if (r.status == 202 && route.name.starts_with("fs/operations")) r = Finished(Member(r.body, "id"), auth);
        if (route.cap == "write" && !writes) {
          EXPECT_EQ(r.status, 403) << what << ": " << r.body;
          continue;
        }
        // The client's mistake, answered as the written path into .zevarizov is.
        EXPECT_EQ(r.status, 400) << what << ": " << r.body;
        EXPECT_NE(r.body.find(t.refusal), std::string::npos) << what << ": " << r.status << " " << r.body;
      }
    }
  }
  for (const char* role : {"reader", "writer", "admin"}) {
    for (const auto& [path, refusal] : {std::pair{"site/zl/s.txt", kReserved}, std::pair{"site/od/s.txt", kEscapes}}) {
      Reply r = Get(std::string("/api/v1/site/") + path, {{"Cookie", cookies_[role]}});
      EXPECT_EQ(r.status, 400) << role << " GET site " << path << ": " << r.body;
      EXPECT_EQ(r.body, refusal + "\n") << role << " GET site " << path;
    }
  }
  // The attack itself, last, as on success it locks everyone out: the session key and
  // the accounts through the linked folder, and the accounts rewritten.
  const std::string users = ReadFile(dir_ / ".zevarizov/users.json");
  ASSERT_FALSE(users.empty());
  for (const char* path : {"b/zl/session.key", "b/zl/users.json"}) {
    for (const char* route : {"content/", "binary/"}) {
      Reply r = Get(std::string("/api/v1/") + route + path, {{"Cookie", cookies_["reader"]}});
      EXPECT_EQ(r.status, 400) << route << path << ": " << r.body;
      EXPECT_EQ(r.body, kReserved + "\n") << route << path;
    }
  }
  Reply forged = Http(port_, "PUT", "/api/v1/binary/b/zl/users.json",
                      {{"Cookie", cookies_["writer"]}, {"If-Match", Quoted("sha256:" + base::Sha256Hex(users))}},
                      "{\"users\":[]}");
  EXPECT_EQ(forged.status, 400) << forged.body;
  EXPECT_EQ(ReadFile(dir_ / ".zevarizov/users.json"), users);

  // A background job refused later than its start would still leave its mark here.
  EXPECT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);
  port_ = 0;
  ExpectUntouched(before, Snap());
}

TEST_F(SymlinkEscape, CommandWordsRefusePathsThroughLinks) {
  EXPECT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);
  port_ = 0;
  const State before = Snap();
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const Case cases[] = {
      {{"cp", "b/zl/s.txt", "b/c"}, kReserved},      {{"cp", "b/a.txt", "b/zl"}, kReserved},
      {{"cp", "b/od/s.txt", "b/c"}, kEscapes},       {{"cp", "b/a.txt", "b/od"}, kEscapes},
      {{"mv", "b/zl/s.txt", "b/c"}, kReserved},      {{"mv", "b/a.txt", "@ext/zl"}, kReserved},
      {{"mv", "b/od/s.txt", "b/c"}, kEscapes},       {{"rm", "b/zl/s.txt"}, kReserved},
      {{"rm", "--purge", "b/zl/s.txt"}, kReserved},  {{"rm", "b/od/s.txt"}, kEscapes},
      // A rename whose new path lies through a linked folder writes through the link.
      {{"mv", "b/a.txt", "b/od/renamed.txt"}, kEscapes}, {{"mv", "b/of.txt", "b/zl/renamed.txt"}, kReserved},
      {{"mv", "b/zf.txt", "b/od/renamed.txt"}, kEscapes},
      {{"mkdir", "b/zl/n"}, kReserved},              {{"mkdir", "b/od/n"}, kEscapes},
      {{"create", "b/zl/n.txt"}, kReserved},         {{"create", "b/od/n.txt"}, kEscapes},
      {{"link", "b/a.txt", "b/zl/ln.txt"}, kReserved}, {{"link", "b/zl/s.txt", "b/ln.txt"}, kReserved},
      {{"convert", "b/zl/s.png", "b/out.jpg"}, kReserved}, {{"convert", "b/pic.png", "b/od/out.jpg"}, kEscapes},
      {{"canvas", "show", "b/zl/s.canvas"}, kReserved}, {{"canvas", "show", "b/of.canvas"}, kEscapes},
      {{"type", "note", "show", "b/zl/s.note"}, kReserved}, {{"type", "note", "show", "b/od/s.note"}, kEscapes},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "err.txt");
    Ran r = RunIn(dir_, c.args);
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_NE(r.code, 0) << what;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << what << ": " << r.err;
  }
  ExpectUntouched(before, Snap());
}

// Where a link lies now: its text, or "" when nothing (or no link) is there.
std::string LinkText(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return "";
  return fs::read_symlink(p, ec).string();
}

// How many links in the Trash have the text.
int TrashedLinks(const fs::path& project, const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(project / ".zevarizov/trash", ec)) {
    if (LinkText(entry.path()) == text) ++n;
  }
  return n;
}

// A link that leads out of the volume or into .zevarizov is still an entry of the
// project: its record is read, and it is renamed, moved, copied and trashed as the
// link it is, by the routes and the command words. What it points at is never read,
// moved or changed, and nothing of it appears in .zevarizov (but the trashed link).
TEST_F(SymlinkEscape, EntryRoutesActOnTheLinkItself) {
  State before = Snap();
  before.erase("b");  // where the links lie, and change
  const Headers reader = {{"Cookie", cookies_["reader"]}}, writer = {{"Cookie", cookies_["writer"]}};
  for (const char* path : {"b/of.txt", "b/zf.txt", "b/od", "b/zl"}) {
    Reply r = Http(port_, "GET", std::string("/api/v1/files/") + path, reader);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_NE(r.body.find("\"symlink\":true"), std::string::npos) << path << ": " << r.body;
  }

  // Each row gets links of its own: a file and a folder outside, and into .zevarizov.
  const std::pair<std::string, std::string> kinds[] = {
      {"of.txt", out_.Path() + "/s.txt"}, {"od", out_.Path()}, {"zf.txt", "../.zevarizov/s.txt"}, {"zl", "../.zevarizov"}};
  fs::create_directories(dir_ / "e/c");
  int row = 0;
  auto fresh = [&](const std::string& kind, const std::string& text) {
    const std::string name = std::to_string(++row) + "-" + kind;
    fs::create_symlink(text, dir_ / ("e/" + name));
    return name;
  };
  // Where the link must be after the operation ("trash" for the Trash) and whether the
  // source stays (a copy).
  struct Op {
    std::string name;
    std::function<Call(const std::string& path)> make;
    std::string lands;  // "renamed" for e/renamed-NAME, "c" for e/c/NAME, "trash"
    bool source_stays = false;
  };
  auto job = [](const std::string& kind, const std::string& p, const std::string& dest) {
    return Send("POST", "/api/v1/fs/operations",
                "{\"kind\":\"" + kind + "\",\"paths\":[" + Quoted(p) + "]" +
                    (dest.empty() ? "" : ",\"dest\":" + Quoted(dest)) + "}");
  };
  const Op ops[] = {
      {"fs/rename",
       [](auto& p) {
         return Send("POST", "/api/v1/fs/rename",
                     "{\"path\":" + Quoted(p) + ",\"name\":" + Quoted("renamed-" + p.substr(2)) + "}");
       },
       "renamed"},
      {"fs/move", [](auto& p) { return Send("POST", "/api/v1/fs/move", "{\"paths\":[" + Quoted(p) + "],\"dest\":\"e/c\"}"); },
       "c"},
      {"fs/copy", [](auto& p) { return Send("POST", "/api/v1/fs/copy", "{\"paths\":[" + Quoted(p) + "],\"dest\":\"e/c\"}"); },
       "c", true},
      {"fs/trash", [](auto& p) { return Send("POST", "/api/v1/fs/trash", "{\"paths\":[" + Quoted(p) + "]}"); }, "trash"},
      {"fs/operations move", [job](auto& p) { return job("move", p, "e/c"); }, "c"},
      {"fs/operations copy", [job](auto& p) { return job("copy", p, "e/c"); }, "c", true},
      {"fs/operations trash", [job](auto& p) { return job("trash", p, ""); }, "trash"},
  };
  for (const Op& op : ops) {
    for (const auto& [kind, text] : kinds) {
      const std::string name = fresh(kind, text);
      const std::string what = op.name + " " + name + " -> " + text;
      const int trashed = TrashedLinks(dir_.Path(), text);
      Call c = op.make("e/" + name);
      Headers h = writer;
      h.insert(h.end(), c.headers.begin(), c.headers.end());
      Reply r = Http(port_, c.method, c.target, h, c.body);
      if (r.status == 202 && op.name.starts_with("fs/operations")) r = Finished(Member(r.body, "id"), writer);
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      EXPECT_EQ(LinkText(dir_ / ("e/" + name)), op.source_stays ? text : "") << what;
      if (op.lands == "trash") {
        EXPECT_EQ(TrashedLinks(dir_.Path(), text), trashed + 1) << what;
      } else {
        const fs::path at = op.lands == "c" ? dir_ / ("e/c/" + name) : dir_ / ("e/renamed-" + name);
        EXPECT_EQ(LinkText(at), text) << what << ": " << at;
      }
    }
  }

  // The command words, with the server stopped so its jobs have all ended.
  EXPECT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);
  port_ = 0;
  for (const auto& [kind, text] : kinds) {
    const std::string moved = fresh(kind, text), renamed = fresh(kind, text), copied = fresh(kind, text);
    const std::string removed = fresh(kind, text), purged = fresh(kind, text);
    const int trashed = TrashedLinks(dir_.Path(), text);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"mv", "e/" + moved, "e/c"},
             {"mv", "e/" + renamed, "e/renamed-" + renamed},
             {"cp", "e/" + copied, "e/c"},
             {"rm", "e/" + removed},
             {"rm", "--purge", "e/" + purged}}) {
      Ran r = RunIn(dir_, args);
      EXPECT_EQ(r.code, 0) << args[0] << " " << args.back() << ": " << r.err;
    }
    EXPECT_EQ(LinkText(dir_ / ("e/c/" + moved)), text);
    EXPECT_EQ(LinkText(dir_ / ("e/" + moved)), "");
    EXPECT_EQ(LinkText(dir_ / ("e/renamed-" + renamed)), text);
    EXPECT_EQ(LinkText(dir_ / ("e/" + copied)), text);
    EXPECT_EQ(LinkText(dir_ / ("e/c/" + copied)), text);
    EXPECT_EQ(LinkText(dir_ / ("e/" + removed)), "");
    EXPECT_EQ(LinkText(dir_ / ("e/" + purged)), "");
    EXPECT_EQ(TrashedLinks(dir_.Path(), text), trashed + 1) << kind;
  }
  ExpectUntouched(before, Snap());
}

}  // namespace
}  // namespace zar::e2e
