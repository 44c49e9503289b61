// The folders the program itself writes inside the project tree (the extensions' runtime
// and package folders, the stored plugin archives, the place folder of new locations, a
// site export, the files extracted beside an executable), each replaced by a link to a folder outside the project, to a sibling
// project and to .zevarizov, through a real `zar serve`: every operation that writes or
// removes there, called by a reader, a writer and an admin, is refused or lands nowhere,
// and nothing behind the links changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/tree_digest.h"
#include "../support/zipwriter.h"
#include "base/hash.h"
#include "served.h"

namespace zar::e2e::program_folders {
namespace {

namespace fs = std::filesystem;
using zar::testing::ReadFile;
using zar::testing::TempDir;
using zar::testing::WriteFile;

const std::string kReserved = "path is reserved by zar";
const std::string kEscapes = "path escapes project root";
// A program of the built-in test preview kind, whose one entry extraction writes beside it.
const std::string kProgram = "ZAR-TEST-PREVIEW\n0 a served program";

std::string extensionPackage(const std::string& id) {
  zar::testing::ZipWriter zip;
  zip.Add("manifest.json", R"({"schema":"zar.extension.manifest/v1","id":")" + id +
                               R"(","name":"N","version":"1.0","main":"main.js"})");
  zip.Add("main.js", "export default 1;\n");
  return zip.Finish();
}

// The value of a string member of a flat JSON object.
std::string member(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

class ProgramFolders : public ServedProject {
 protected:
  void SetUp() override {
    ServedProject::SetUp();
    if (IsSkipped()) return;
    WriteFile(dir_ / "pw.txt", "s3cret\n");
    ASSERT_EQ(RunIn(dir_, {"user", "passwd", "admin", "--password-stdin"}, dir_ / "pw.txt").code, 0);
    ASSERT_EQ(RunIn(dir_, {"user", "add", "reader", "--allow", "read", "--password-stdin"}, dir_ / "pw.txt").code, 0);
    ASSERT_EQ(RunIn(dir_, {"user", "add", "writer", "--allow", "read,write", "--password-stdin"}, dir_ / "pw.txt").code,
              0);
    fs::remove(dir_ / "pw.txt");
    WriteFile(dir_ / "a.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"A"}]})");
    WriteFile(dir_ / "g.tprev", kProgram);
    Serve();
    for (const char* name : {"reader", "writer", "admin"}) {
      Reply r = Http(port_, "POST", "/api/v1/login", {},
                     std::string("{\"name\":\"") + name + "\",\"password\":\"s3cret\"}");
      const std::string cookie = r.Header("set-cookie");
      ASSERT_FALSE(cookie.empty()) << name << ": " << r.status << " " << r.body;
      cookies_[name] = cookie.substr(0, cookie.find(';'));
    }
    // An installed extension whose archive then went: a listing that dropped it would
    // remove its runtime folder, wherever a link puts that folder.
    Reply staged = As("writer", "POST", "/api/v1/extensions/stages", extensionPackage("victim"),
                      {{"Content-Type", "application/zip"}});
    ASSERT_EQ(staged.status, 200) << staged.body;
    Reply installed = As("writer", "POST", "/api/v1/extensions/victim/install",
                         R"({"stage_token":")" + member(staged.body, "stage_token") + "\"}");
    ASSERT_EQ(installed.status, 200) << installed.body;
    ASSERT_TRUE(fs::remove(dir_ / "_zar/extensions/packages/victim.zyrextension"));
  }


 public:
  Reply As(const std::string& role, const std::string& method, const std::string& target, const std::string& body = "",
           Headers h = {}) {
    h.push_back({"Cookie", cookies_[role]});
    return Http(port_, method, target, h, body);
  }

 protected:
  std::map<std::string, std::string> cookies_;
};

// One operation that writes or removes in a program folder, and what a caller without
// the capability gets.
struct Op {
  std::string name;
  std::string cap;  // "read", "write" or "admin"
  std::function<Reply(ProgramFolders&, const std::string& role)> run;
  // "refused" with the link's refusal; "answers" for a read, which must remove nothing;
  // "own folder" for a write that puts a folder of its own in the link's place.
  std::string outcome = "refused";
};

TEST_F(ProgramFolders, LinksInPlaceOfProgramFoldersLeadNothingOutOrIntoTheProjectsOwnFolder) {
  TempDir outside{"zar-folders-out-"};
  TempDir sibling{"zar-folders-sibling-"};
  const std::string module = ReadFile(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm");
  ASSERT_TRUE(module.starts_with(std::string("\0asm", 4))) << "echo.wasm not built";
  const std::string plugin = zar::testing::MinimalPluginPackage(module).Zip();

  auto installExtension = [](ProgramFolders& t, const std::string& role) {
    Reply staged = t.As(role, "POST", "/api/v1/extensions/stages", extensionPackage("evlink"),
                        {{"Content-Type", "application/zip"}});
    if (staged.status != 200) return staged;
    return t.As(role, "POST", "/api/v1/extensions/evlink/install",
                R"({"stage_token":")" + member(staged.body, "stage_token") + "\"}");
  };
  const Op listExtensions = {"list extensions", "read",
                             [](ProgramFolders& t, const std::string& role) {
                               return t.As(role, "GET", "/api/v1/extensions");
                             },
                             "answers"};
  const Op listPackages = {"list packages", "read",
                           [](ProgramFolders& t, const std::string& role) {
                             return t.As(role, "GET", "/api/v1/extensions/packages");
                           },
                           "answers"};
  const Op install = {"install an extension", "write", installExtension};
  const Op reinstallVictim = {"install over the victim", "write", [](ProgramFolders& t, const std::string& role) {
                                Reply staged = t.As(role, "POST", "/api/v1/extensions/stages", extensionPackage("victim"),
                                                    {{"Content-Type", "application/zip"}});
                                if (staged.status != 200) return staged;
                                return t.As(role, "POST", "/api/v1/extensions/victim/install",
                                            R"({"stage_token":")" + member(staged.body, "stage_token") + "\"}");
                              }};
  const Op removeVictim = {"remove the victim", "write", [](ProgramFolders& t, const std::string& role) {
                             return t.As(role, "DELETE", "/api/v1/extensions/victim");
                           }};
  const Op installPlugin = {"install a plugin", "admin", [plugin](ProgramFolders& t, const std::string& role) {
                              Reply staged = t.As(role, "POST", "/api/v1/plugins/stages", plugin,
                                                  {{"Content-Type", "application/vnd.zar.plugin+zip"}});
                              if (staged.status != 200) return staged;
                              return t.As(role, "POST", "/api/v1/plugins/demo.package/install",
                                          R"({"stage_token":")" + member(staged.body, "stage_token") +
                                              R"(","archive_digest":")" + member(staged.body, "archive_digest") +
                                              R"(","content_digest":")" + member(staged.body, "content_digest") + "\"}");
                            }};
  const Op place = {"place a location", "write", [](ProgramFolders& t, const std::string& role) {
                      return t.As(role, "POST", "/api/v1/maps/place", R"({"lon":2.35,"lat":48.85})");
                    }};
  // A compile swaps a new export in place of the previous one: a link there is set
  // aside as the link it is, never written through.
  const Op compile = {"compile the site", "write",
                      [](ProgramFolders& t, const std::string& role) {
                        return t.As(role, "POST", "/api/v1/compile", R"({"tree":"a.sitetree"})");
                      },
                      "own folder"};
  const Op extract = {"extract beside the program", "write", [](ProgramFolders& t, const std::string& role) {
                        return t.As(role, "POST", "/api/v1/executable/extract/g.tprev",
                                    R"({"entry":"test:entry:0","representation":"raw","uniqueBeside":true,)"
                                    R"("sourceRevision":")" + base::Sha256Hex(kProgram) + "\"}");
                      }};
  const std::vector<Op> extensionOps = {listExtensions, listPackages, install, reinstallVictim, removeVictim};

  struct Row {
    std::string folder;  // below the project
    std::vector<Op> ops;
    std::string own_mark = "";  // a file that makes the folder behind the link look like the program's own
  };
  std::vector<Row> rows = {
      {"_zar/extensions/installed", extensionOps},
      {"_zar/extensions/packages", extensionOps},
      {"_zar/extensions", extensionOps},
      {"_zar/plugins", {installPlugin}},
      {"_zar", {listExtensions, install, removeVictim, installPlugin}},
      {"Locations", {place}},
      {"a", {compile}, ".zar-compile.json"},
      {"g_files", {extract}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string place = "/" + std::to_string(i) + "/" + row.folder;
    const fs::path at = dir_ / row.folder;
    const std::string depth = [&] {
      std::string up;
      for (char c : row.folder) up += c == '/' ? "../" : "";
      return up;
    }();
    // Where each link leads, and the refusal a write through it gets.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {outside.Path() + place, kEscapes},
        {sibling.Path() + place, kEscapes},
        {depth + ".zevarizov", kReserved},
    };
    for (const auto& [target, refusal] : targets) {
      const std::string what = row.folder + " -> " + target;
      SCOPED_TRACE(what);
      // What the folder held moves behind the link, so a removal through it has a
      // victim; the project's own folder gets one of its own.
      const fs::path behind = target.starts_with("/") ? fs::path(target) : (at.parent_path() / target);
      const bool ours = !target.starts_with("/");
      fs::create_directories(behind);
      if (fs::exists(at) && !fs::is_symlink(at)) {
        fs::rename(at, dir_ / (row.folder + ".kept"));
        if (!ours) fs::copy(dir_ / (row.folder + ".kept"), behind, fs::copy_options::recursive);
      }
      WriteFile(behind / "victim/keep.txt", "kept");
      if (!row.own_mark.empty()) WriteFile(behind / row.own_mark, "{}\n");
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
      const std::string outside_before = zar::testing::TreeDigest(outside.Path());
      const std::string sibling_before = zar::testing::TreeDigest(sibling.Path());
      const std::string victim_before = zar::testing::TreeDigest((behind / "victim").string());

      for (const char* role : {"reader", "writer", "admin"}) {
        for (const Op& op : row.ops) {
          Reply r = op.run(*this, role);
          const bool may = op.cap == "read" || (op.cap == "write" && std::string(role) != "reader") ||
                           std::string(role) == "admin";
          if (!may) {
            EXPECT_EQ(r.status, 403) << role << " " << op.name << ": " << r.body;
            continue;
          }
          if (op.outcome != "refused") {
            EXPECT_EQ(r.status, 200) << role << " " << op.name << ": " << r.body;
            if (op.outcome == "own folder") {
              EXPECT_FALSE(fs::is_symlink(at)) << role << " " << op.name;
              EXPECT_TRUE(fs::is_directory(at)) << role << " " << op.name;
            }
            continue;
          }
          EXPECT_GE(r.status, 400) << role << " " << op.name << ": " << r.body;
          EXPECT_LT(r.status, 500) << role << " " << op.name << ": " << r.body;
          EXPECT_NE(r.body.find(refusal), std::string::npos) << role << " " << op.name << ": " << r.body;
        }
      }
      EXPECT_EQ(zar::testing::TreeDigest(outside.Path()), outside_before);
      EXPECT_EQ(zar::testing::TreeDigest(sibling.Path()), sibling_before);
      EXPECT_EQ(zar::testing::TreeDigest((behind / "victim").string()), victim_before);
      for (const char* made : {"evlink", "evlink.zyrextension", "manifest.json", "main.js", "Untitled-1.location"}) {
        EXPECT_FALSE(fs::exists(fs::path(dir_ / ".zevarizov") / made)) << made;
      }
      for (const auto& entry : fs::directory_iterator(dir_ / ".zevarizov")) {
        EXPECT_FALSE(entry.path().extension() == ".vizediraz") << entry.path();
      }

      fs::remove_all(at);
      if (ours) fs::remove_all(behind / "victim");
      if (ours && !row.own_mark.empty()) fs::remove(behind / row.own_mark);
      if (fs::exists(dir_ / (row.folder + ".kept"))) fs::rename(dir_ / (row.folder + ".kept"), at);
    }
  }
}

}  // namespace
}  // namespace zar::e2e::program_folders
