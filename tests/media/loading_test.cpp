// How the native media modules (PDF and JPEG, and the FFmpeg engine's) are found and
// loaded: never at process start, once on first use, and a missing or broken module
// gives error values, never a crash.
#include <link.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "media/engines.h"
#include "media/jobs.h"

namespace zar::media {
namespace {

// Whether a loaded object's path contains part.
bool loaded(const char* part) {
  struct Query {
    const char* part;
    bool found;
  } q{part, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* q = static_cast<Query*>(data);
        if (info->dlpi_name && std::string_view(info->dlpi_name).find(q->part) != std::string_view::npos) {
          q->found = true;
        }
        return 0;
      },
      &q);
  return q.found;
}

// Taken while the binary's static objects are built, after the loader mapped every
// library the binary needs and before any test ran.
const bool kMediaMappedAtStart = loaded("libavformat") || loaded("libavcodec") || loaded("zar_media_native") ||
                                 loaded("zar_clipvm_native") || loaded("libmupdf") || loaded("libjpeg");

// The child mode of UnavailableModule: a copy of this binary, run with
// ZAR_MEDIA_CHILD_ROOT set, writes what the engines answer there to "report" in that
// folder and exits before any test runs. An environment rather than a test, so ordinary runs list no extra case.
class ChildReport : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* root = std::getenv("ZAR_MEDIA_CHILD_ROOT");
    if (!root) return;
    std::shared_ptr<Engines> e = For(root);
    std::string pdf = std::string(root) + "/a.pdf";
    PDFTextResult text = e->PDFText(pdf, 100);
    std::string report = "pdf ok=" + std::to_string(text.OK) + " text=" + text.Text + "\n";
    Result<Image> jpeg = decodeJPEG("not a jpeg");
    report += "jpeg " + (jpeg ? "ok" : jpeg.error().Message()) + "\n";
    Status rt = e->StartVideo();
    report += "runtime " + (rt ? "ok" : rt.error().Message()) + "\n";
    Result<VideoInfo> probe = e->VideoProbe(std::string(root) + "/a.mp4");
    report += "probe " + (probe ? "ok" : probe.error().Message()) + "\n";
    zar::testing::WriteFile(std::string(root) + "/report", report);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kChildReport = ::testing::AddGlobalTestEnvironment(new ChildReport);

// Runs command and gives its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {out, pclose(p)};
}

TEST(MediaLoadingTest, NativeLibrariesLoadOnFirstUse) {
  EXPECT_FALSE(kMediaMappedAtStart) << "the media libraries are mapped at process start";
  zar::testing::TempDir temp("zar-media-load-");
  Status rt = For(temp.Path())->StartVideo();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_TRUE(loaded("/zar_clipvm_native.so"));
  EXPECT_TRUE(loaded("libavformat"));
  temp.Write("a.pdf", "%PDF-1.4 not a document");
  (void)For(temp.Path())->PDFText(temp.Path("a.pdf"), 100);
  EXPECT_TRUE(loaded("/zar_media_native.so"));
}

TEST(MediaLoadingTest, UnavailableModuleIsAnErrorValue) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  std::string bin = std::filesystem::path(self).parent_path().string();
  struct Case {
    const char* name;
    const char* module;  // what sits where the module belongs: "" none, "junk", or a file of bin
    std::string error;   // the error after "media engine unavailable: <dir>/zar_media_native.so: "
    bool engine;         // whether the FFmpeg engine's module sits beside the copy
  };
  const std::vector<Case> cases = {
      {"missing", "", "cannot open shared object file: No such file or directory", false},
      {"junk", "junk", "invalid ELF header", false},
      {"no entry", "vec0.so", "undefined symbol: zar_media_native_v1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zar::testing::TempDir temp("zar-media-load-");
    std::string copy = temp.Path("bin/zar_media_tests");
    std::filesystem::create_directories(temp.Path("bin"));
    ASSERT_TRUE(std::filesystem::copy_file(self, copy, ec)) << ec.message();
    std::string module = temp.Path("bin/zar_media_native.so");
    if (std::string_view(c.module) == "junk") {
      temp.Write("bin/zar_media_native.so", std::string(4096, 'x'));
    } else if (*c.module) {
      ASSERT_TRUE(std::filesystem::copy_file(bin + "/" + c.module, module, ec)) << ec.message();
    }
    if (c.engine) {
      ASSERT_TRUE(std::filesystem::copy_file(bin + "/zar_clipvm_native.so", temp.Path("bin/zar_clipvm_native.so"), ec))
          << ec.message();
    }
    temp.Write("root/a.pdf", "%PDF-1.4 not read without the module");
    temp.Write("root/a.mp4", std::string(4096, 'x'));

    auto [out, status] = run("ZAR_MEDIA_CHILD_ROOT=" + temp.Path("root") + " " + copy +
                             " --gtest_filter=MediaLoadingTest.NativeLibrariesLoadOnFirstUse 2>&1");
    ASSERT_EQ(status, 0) << out;
    std::string unavailable = "media engine unavailable: " + module + ": " + c.error;
    std::string engine = c.engine ? "runtime ok\nprobe media: nothing to extract\n"
                                  : "runtime clipvm: load native engine: " + temp.Path("bin/zar_clipvm_native.so") +
                                        ": cannot open shared object file: No such file or directory\n";
    if (!c.engine) engine += "probe" + engine.substr(std::string("runtime").size());
    EXPECT_EQ(zar::testing::ReadFile(temp.Path("root/report")), "pdf ok=0 text=\njpeg " + unavailable + "\n" + engine);
  }
}

}  // namespace
}  // namespace zar::media
