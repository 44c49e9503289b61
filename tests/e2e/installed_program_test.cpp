// The program as `make install` lays it out (cmake --install of the build), copied to
// another folder and run from there: meaning search through the included vectors
// plugin, a PDF page as a thumbnail, an SVG drawn into a picture and a push through the
// included WebDAV Sync Plugin (apache2 with mod_dav on 127.0.0.1) all work; with one of
// its modules taken away, the feature that needs it says which module is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../remotes/apachepeer.h"
#include "../support/tempdir.h"
#include "platform/process.h"
#include "served.h"
#include "vectors/store.h"

namespace zar::e2e {
namespace installed {
namespace {

using namespace std::chrono_literals;

struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

const std::string kSVG = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="red"/></svg>)";
const std::string kPDF =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

class InstalledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
    // Installed into one folder, then moved as a whole: nothing may point back.
    Output installed = spawn({"/usr/bin/cmake", "--install", ZAR_BINARY_DIR, "--prefix", tmp_.Path("installed")},
                             tmp_.Path());
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    std::error_code ec;
    std::filesystem::copy(tmp_.Path("installed"), tmp_.Path("moved"), std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::remove_all(tmp_.Path("installed"));
    bin_ = tmp_.Path("moved/bin");

    project_.Write("docs/car.txt", "How to repair the engine of an old automobile in your garage.");
    project_.Write("docs/cake.txt", "A recipe for a chocolate cake with strawberries and cream.");
    project_.Write("docs/a.svg", kSVG);
    project_.Write("docs/b.pdf", kPDF);
    ASSERT_EQ(zar({"init"}).code, 0);
    ASSERT_EQ(zar({"scan"}).code, 0);
  }
  void TearDown() override {
    if (port_ > 0) zar({"serve", "stop"});
  }

  Output spawn(std::vector<std::string> args, const std::string& cwd) {
    std::filesystem::remove(tmp_.Path("run.out"));
    std::filesystem::remove(tmp_.Path("run.err"));
    platform::SpawnOptions opts{args,
                                {"PATH=/usr/bin:/bin"},
                                cwd,
                                platform::Stdio::Null(),
                                platform::Stdio::File(tmp_.Path("run.out")),
                                platform::Stdio::File(tmp_.Path("run.err"))};
    Output o;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return o;
    auto st = child->Wait();
    o.code = st && st->exited ? st->code : -1;
    o.out = zar::testing::ReadFile(tmp_.Path("run.out"));
    o.err = zar::testing::ReadFile(tmp_.Path("run.err"));
    return o;
  }
  Output zar(std::vector<std::string> args) {
    args.insert(args.begin(), bin_ + "/zar");
    return spawn(std::move(args), project_.Path());
  }
  // Asked through the sqlite3 shell, which waits out the server's write lock.
  bool built() {
    const std::string cmd = "sqlite3 -cmd '.timeout 30000' '" + vectors::FilePath(project_.Path(), "docs") +
                            "' 'select built_at is not null from meta' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out == "1\n";
  }
  // Takes the module away for the life of the returned guard.
  struct Without {
    std::string path;
    explicit Without(std::string p) : path(std::move(p)) { std::filesystem::rename(path, path + ".away"); }
    ~Without() { std::filesystem::rename(path + ".away", path); }
  };

  zar::testing::TempDir tmp_{"zar-installed-"};
  zar::testing::TempDir project_{"zar-installed-project-"};
  std::string bin_;
  int port_ = 0;
};

TEST_F(InstalledProgram, ACopiedInstallWorksWholeAndNamesAMissingModule) {
  Output created =
      zar({"plugin", "run", "zar.vectors", "create", R"({"folder":"docs","name":"docs","model":"potion-base-8M"})"});
  ASSERT_EQ(created.code, 0) << created.err;
  port_ = FreePort();
  ASSERT_GT(port_, 0);
  Output up = zar({"serve", "-d", "--port", std::to_string(port_)});
  ASSERT_EQ(up.code, 0) << up.err;
  Reply build = Http(port_, "POST", "/api/v1/plugins/zar.vectors/actions/build", {{"Content-Type", "application/json"}},
                     R"({"input":{"id":"docs"}})");
  // The build the command line began resumes as the server opens; a request that meets
  // it is told so, and either way the index ends built.
  if (build.status != 200) {
    EXPECT_EQ(build.status, 409) << build.body;
    EXPECT_NE(build.body.find("vector index already building"), std::string::npos) << build.body;
  }
  bool done = false;
  for (auto until = std::chrono::steady_clock::now() + 120s; !done && std::chrono::steady_clock::now() < until;) {
    done = built();
    if (!done) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(done);
  Reply page = Http(port_, "GET", "/api/v1/thumb/docs/b.pdf");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("content-type"), "image/jpeg");
  ASSERT_EQ(zar({"serve", "stop"}).code, 0);
  port_ = 0;

  Output meaning = zar({"search", "--meaning", "fixing a car motor"});
  EXPECT_EQ(meaning.code, 0) << meaning.err;
  EXPECT_NE(meaning.out.find("docs/car.txt"), std::string::npos) << meaning.out;
  Output drawn = zar({"convert", "docs/a.svg", "docs/a.png"});
  EXPECT_EQ(drawn.code, 0) << drawn.err;
  EXPECT_EQ(zar::testing::ReadFile(project_.Path("docs/a.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");

  if (remotes::davtest::apacheAvailable()) {
    remotes::davtest::ApachePeer apache;
    auto started = apache.Start();
    ASSERT_TRUE(started) << started.error().Message();
    Output added = zar({"sync", "remote", "add", "--name", "dav", "--provider", "webdav", "--endpoint",
                        apache.URL("/basic/"), "--bucket", "inst", "--username", remotes::davtest::kUser,
                        "--password", remotes::davtest::kPass});
    ASSERT_EQ(added.code, 0) << added.err;
    Output bound = zar({"sync", "bind", added.out.substr(0, added.out.find_first_of(" \n")), "docs"});
    ASSERT_EQ(bound.code, 0) << bound.err;
    Output pushed = zar({"sync", "push", bound.out.substr(0, bound.out.find_first_of(" \n"))});
    EXPECT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_EQ(zar::testing::ReadFile(apache.Data("basic/inst/car.txt")),
              "How to repair the engine of an old automobile in your garage.");
  }

  const struct {
    const char* module;
    std::vector<std::string> args;
    std::string err;  // the start of what the command says
  } missing[] = {
      {"vec0.so", {"search", "--meaning", "fixing a car motor"},
       "zar: meaning search needs vec0.so: " + bin_ + "/vec0.so is missing"},
      {"zar_convert_native.so", {"convert", "docs/a.svg", "docs/b.png"},
       "zar: svg rasteriser unavailable: " + bin_ + "/zar_convert_native.so: cannot open shared object file"},
      {"zar_convert_native.so", {"plugin", "stage", "--verbose", bin_ + "/plugins/zar.vectors.vizediraz"}, ""},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(std::string(c.module) + " " + c.args[0]);
    Without away(bin_ + "/" + c.module);
    Output r = zar(c.args);
    EXPECT_NE(r.code, 0);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    } else {
      // The package is not blamed: the host's own failure, its answer naming no host
      // path, its cause (the module) said to the person who asked with --verbose.
      EXPECT_NE(r.out.find(R"("code": "plugin.internal")"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(bin_), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(bin_ + "/zar_convert_native.so"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("manifest_invalid"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace installed
}  // namespace zar::e2e
