// The Ghostscript engine with a stand-in module (guests/fakegs.c): how the module is
// found, how a source is staged and handed over, and how a run's outcome is reported.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "../support/env.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "media/engines.h"

namespace zar::media {
namespace {

std::string fakeGS() { return std::string(ZAR_MEDIA_GUEST_DIR) + "/fakegs.wasm"; }

using zar::testing::ScopedEnv;

class GSTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)Release(temp_.Path("project"));
    // Every conversion's private folder is gone, however it ended.
    Result<std::vector<std::string>> left = base::ReadDirNames(temp_.Path("tmp"));
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty()) << (*left)[0];
  }
  std::shared_ptr<Engines> engines() { return For(temp_.Path("project")); }
  std::string Source(const std::string& rel, const std::string& text) {
    temp_.Write("src/" + rel, text);
    return temp_.Path("src/" + rel);
  }
  zar::testing::TempDir temp_{"zar-gs-test-"};
  bool made_ = base::MkdirAll(temp_.Path("tmp")).has_value();
  ScopedEnv tmpdir_{"TMPDIR", temp_.Path("tmp").c_str()};
  ScopedEnv module_{"ZAR_GS_MODULE", fakeGS().c_str()};
};

TEST_F(GSTest, ModulePresentFollowsTheVariable) {
  temp_.Write("file.wasm", "not even a module");
  ASSERT_TRUE(base::MkdirAll(temp_.Path("folder.wasm")).has_value());
  struct Case {
    const char* value;
    bool present;
  };
  std::string file = temp_.Path("file.wasm"), folder = temp_.Path("folder.wasm"), missing = temp_.Path("no.wasm");
  for (const Case& c : std::vector<Case>{{nullptr, false}, {"", false}, {missing.c_str(), false},
                                        {folder.c_str(), false}, {file.c_str(), true}}) {
    ScopedEnv v("ZAR_GS_MODULE", c.value);
    EXPECT_EQ(GSModulePresent(), c.present) << (c.value ? c.value : "unset");
  }
}

TEST_F(GSTest, UnsetModuleFailsUntilTheEnginesAreReleased) {
  std::string src = Source("a.ps", "%!PS");
  {
    ScopedEnv v("ZAR_GS_MODULE", "");
    Result<std::string> r = engines()->PSToPDF(src);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrGSModuleNotSet));
    EXPECT_EQ(r.error().Message(), "media: ZAR_GS_MODULE is not set");
  }
  // The slot keeps its build error although the variable is right again.
  EXPECT_TRUE(engines()->PSToPDF(src).error().Is(ErrGSModuleNotSet));
  ASSERT_TRUE(Release(temp_.Path("project")).has_value());
  EXPECT_TRUE(engines()->PSToPDF(src).has_value());

  ScopedEnv v("ZAR_GS_MODULE", temp_.Path("missing.wasm").c_str());
  ASSERT_TRUE(Release(temp_.Path("project")).has_value());
  Result<std::string> r = engines()->PSToPDF(src);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("missing.wasm"), std::string::npos) << r.error().Message();
}

TEST_F(GSTest, SourceIsStagedUnderItsLowerCaseExtension) {
  struct Case {
    std::string rel;
    std::string staged;
  };
  const std::vector<Case> cases = {
      {"drawing.EPS", "/in/src.eps"},
      {"drawing", "/in/src.ps"},
      {"scans.old/drawing", "/in/src.ps"},
      {"scans.old\\drawing", "/in/src.ps"},
      {"page.Ps", "/in/src.ps"},
  };
  for (const Case& c : cases) {
    Result<std::string> pdf = engines()->PSToPDF(Source(c.rel, "%!PS showpage"));
    ASSERT_TRUE(pdf.has_value()) << c.rel << ": " << pdf.error().Message();
    EXPECT_EQ(*pdf, "gs\n-dSAFER\n-dBATCH\n-dNOPAUSE\n-sDEVICE=pdfwrite\n-sOutputFile=/out/out.pdf\n" + c.staged +
                        "\n--\n%!PS showpage")
        << c.rel;
  }
}

TEST_F(GSTest, FailuresReadAsTheirCause) {
  auto e = engines();
  Result<std::string> r = e->PSToPDF(Source("bad.ps", "exit1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "media: gs: exit status 1: gs broke\n");

  for (const char* rel : {"noout.ps", "empty.ps"}) {
    r = e->PSToPDF(Source(rel, std::string(rel) == "noout.ps" ? "noout" : ""));
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_TRUE(r.error().Is(ErrNothingToExtract)) << rel << ": " << r.error().Message();
  }
  ASSERT_TRUE(base::MkdirAll(temp_.Path("src/folder.ps")).has_value());
  EXPECT_TRUE(e->PSToPDF(temp_.Path("src/folder.ps")).error().Is(ErrNothingToExtract));
  EXPECT_FALSE(e->PSToPDF(temp_.Path("src/missing.ps")).error().Is(ErrNothingToExtract));
}

TEST_F(GSTest, RunPastTheDeadlineIsStopped) {
  auto e = engines();
  e->setGSDeadline(std::chrono::milliseconds(500));
  Result<std::string> r = e->PSToPDF(Source("loop.ps", "spin"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("media: gs: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("deadline exceeded"), std::string::npos) << r.error().Message();
}

TEST_F(GSTest, ConcurrentConversionsOfOneProjectBothSucceed) {
  auto e = engines();
  std::string a = Source("a.ps", "slow a"), b = Source("b.ps", "slow b");
  Result<std::string> ra, rb;
  std::thread t([&] { ra = e->PSToPDF(a); });
  rb = e->PSToPDF(b);
  t.join();
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  ASSERT_TRUE(rb.has_value()) << rb.error().Message();
  EXPECT_TRUE(ra->ends_with("slow a"));
  EXPECT_TRUE(rb->ends_with("slow b"));
}

}  // namespace
}  // namespace zar::media
