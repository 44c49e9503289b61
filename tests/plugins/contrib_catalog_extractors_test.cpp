// Catalogue extractors: the usable listing and resolution under the provide and read
// grants, and extraction calls run by the fileops guest on the release's two real
// `zar plugin-worker` children, with their window, provider and result checks.
#include "plugins/contrib/catalog_extractors.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "fileops_fixture.h"

namespace zar::plugins::contrib {
namespace {

using fileopstest::Extensions;
using fileopstest::FileOpsProject;
using runtimetest::ExpectIssue;
using zar::testing::Bg;

std::string Extractor(std::string_view id, std::string_view entrypoint, std::string_view extensions,
                      int64_t max_source = 16777216) {
  return "\n[[contributions.catalog_extractors]]\nid = \"" + std::string(id) + "\"\nentrypoint = \"" +
         std::string(entrypoint) + "\"\naccept = { extensions = " + std::string(extensions) +
         " }\nmax_source_bytes = " + std::to_string(max_source) + "\nemits_items = true\n";
}

AnyMap Provide(std::vector<std::string> ids) {
  json::Value::Array list;
  for (std::string& id : ids) list.emplace_back(std::move(id));
  return AnyMap{{"extractor_ids", json::Value::MakeArray(std::move(list))}};
}

std::vector<std::string> Ids(const std::vector<CatalogExtractorContribution>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.PluginID + ":" + c.ContributionID);
  return out;
}

TEST(PluginCatalogExtractors, ListingAndResolutionFollowTheProvideAndReadGrants) {
  FileOpsProject p;
  p.AddOps("demo.cat",
           Extractor("pdfx", "extract", R"([".pdf", ".TXT"])") + Extractor("Upper", "extract", R"([".pdf"])") +
               Extractor("hidden", "extract", R"([".pdf"])"),
           {{"project.catalogs.provide", Provide({"pdfx", "upper"})},
            {"project.files.read-selected", Extensions({".PDF", ".txt"})}});
  p.AddOps("demo.aaa", Extractor("x", "extract", R"([".md"])"),
           {{"project.catalogs.provide", Provide({"x"})}, {"project.files.read-selected", Extensions({".md"})}});
  p.Open();
  Host* h = p.host.get();
  auto list = CatalogExtractorContributionsEnabled(h);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"demo.aaa:x", "demo.cat:Upper", "demo.cat:pdfx"}));
  EXPECT_EQ((*list)[2].MaxSourceBytes, 16777216);
  EXPECT_TRUE((*list)[2].EmitsItems);

  // Every listed extractor resolves: ids compare lower-cased on both sides.
  for (const auto& c : *list) {
    auto r = ResolveCatalogExtractorContribution(h, " " + c.PluginID, c.ContributionID);
    EXPECT_TRUE(r) << c.ContributionID << ": " << r.error().Message();
  }
  ExpectIssue(ResolveCatalogExtractorContribution(h, "demo.cat", "hidden"), "plugin.capability_denied",
              "project.catalogs.provide is not granted for this extractor");
  ExpectIssue(ResolveCatalogExtractorContribution(h, "demo.cat", "none"), "plugin.not_found",
              "unknown catalog extractor none");
  ExpectIssue(CatalogExtractorContributionsEnabled(nullptr), "plugin.not_found", "plugins not loaded");

  // An extractor of two extensions needs both in the read grant.
  p.SetGrants("demo.cat", {{"project.catalogs.provide", Provide({"pdfx", "upper"})},
                           {"project.files.read-selected", Extensions({".pdf"})}});
  list = CatalogExtractorContributionsEnabled(h);
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"demo.aaa:x", "demo.cat:Upper"}));
  ExpectIssue(ResolveCatalogExtractorContribution(h, "demo.cat", "pdfx"), "plugin.capability_denied",
              "project.files.read-selected does not cover catalog extractor extensions");

  // Approval of an older release: left out and unknown.
  p.project.Entry("demo.aaa").Approval->ContentDigest = "sha256:" + std::string(64, '0');
  p.project.Save();
  list = CatalogExtractorContributionsEnabled(h);
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), std::vector<std::string>{"demo.cat:Upper"});
  ExpectIssue(ResolveCatalogExtractorContribution(h, "demo.aaa", "x"), "plugin.not_found",
              "unknown catalog extractor x");
}

struct CatalogProject : FileOpsProject {
  CatalogProject() {
    AddOps("demo.cat",
           Extractor("pdfx", "extract", R"([".pdf"])") + Extractor("wrong", "wrongattempt", R"([".pdf"])") +
               Extractor("hold", "extracthold", R"([".pdf"])"),
           {{"project.catalogs.provide", Provide({"pdfx", "wrong", "hold"})},
            {"project.files.read-selected", Extensions({".pdf"})}});
    Open();
  }
  CatalogExtractRequest Request(std::string_view id, int64_t size, int64_t offset = 0) {
    auto provider = ResolveCatalogExtractorContribution(host.get(), "demo.cat", id);
    EXPECT_TRUE(provider) << provider.error().Message();
    CatalogExtractRequest req;
    if (provider) req.Provider = *provider;
    req.CatalogID = "papers";
    req.ProviderID = "demo.cat/" + std::string(id);
    req.AttemptID = "0123456789abcdef-01";
    req.ContentOffset = offset;
    req.Source.Volume = "home";
    req.Source.Path = "@home/papers/a.PDF";
    req.Source.Extension = ".pdf";
    req.Source.Hash = std::string(64, 'a');
    req.Source.Size = size;
    req.Source.Modified = base::Time::FromUnix(1781000000, 500000000);
    return req;
  }
};

TEST(PluginCatalogExtractors, ExtractionChecksItsWindowProviderAndResult) {
  CatalogProject p;
  Host* h = p.host.get();
  const std::string content(8388608, 'c');
  auto ok = PluginInvokeCatalogExtractor(h, Bg(), content, p.Request("pdfx", 8388608 + 10, 10));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(ok->Result.find("\"attempt_id\":\"0123456789abcdef-01\""), std::string::npos);
  EXPECT_NE(ok->Result.find("bytes 8388608"), std::string::npos);
  EXPECT_EQ(ok->CallID.size(), 26u);
  EXPECT_EQ(ok->Result.find("continuation"), std::string::npos);
  CatalogExtractRequest next = p.Request("pdfx", 20, 10);
  next.Continuation = "page-2";
  auto paged = PluginInvokeCatalogExtractor(h, Bg(), "0123456789", next);
  ASSERT_TRUE(paged) << paged.error().Message();
  EXPECT_NE(paged->Result.find("\"warnings\":[\"continuation page-2\"]"), std::string::npos) << paged->Result;

  struct Window {
    std::string name;
    size_t bytes;
    int64_t size, offset;
  };
  for (const Window& w : std::vector<Window>{{"one past the end", 10, 19, 10},
                                             {"empty", 0, 0, 0},
                                             {"over 8 MiB", 8388609, 8388609, 0},
                                             {"negative offset", 4, 10, -1},
                                             {"over the provider", 4, 16777217, 0}}) {
    SCOPED_TRACE(w.name);
    ExpectIssue(PluginInvokeCatalogExtractor(h, Bg(), std::string(w.bytes, 'c'), p.Request("pdfx", w.size, w.offset)),
                "plugin.limit_exceeded", "catalog source window exceeds provider limits");
  }
  auto end = PluginInvokeCatalogExtractor(h, Bg(), "0123456789", p.Request("pdfx", 20, 10));
  EXPECT_TRUE(end) << end.error().Message();

  CatalogExtractRequest mismatch = p.Request("pdfx", 10);
  mismatch.ProviderID = "demo.cat/other";
  ExpectIssue(PluginInvokeCatalogExtractor(h, Bg(), "0123456789", mismatch), "plugin.invalid_input",
              "catalog extraction call does not match provider or source");
  mismatch = p.Request("pdfx", 10);
  mismatch.Source.Path = "@home/papers/a.txt";
  ExpectIssue(PluginInvokeCatalogExtractor(h, Bg(), "0123456789", mismatch), "plugin.invalid_input",
              "catalog extraction call does not match provider or source");

  ExpectIssue(PluginInvokeCatalogExtractor(h, Bg(), "0123456789", p.Request("wrong", 10)), "plugin.invalid_input",
              "catalog provider result attempt ID does not match call");

  CatalogExtractRequest stale = p.Request("pdfx", 10);
  stale.Provider.ContentDigest = "sha256:" + std::string(64, '0');
  ExpectIssue(PluginInvokeCatalogExtractor(h, Bg(), "0123456789", stale), "plugin.digest_stale",
              "catalog provider digest changed");
}

TEST(PluginCatalogExtractors, TwoExtractionsOfOneReleaseRunAtOnce) {
  CatalogProject p;
  p.holds->need = 2;  // each call's search waits until the other's is inside too
  auto run = [&] {
    return PluginInvokeCatalogExtractor(p.host.get(), Bg(), "0123456789", p.Request("hold", 10));
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Message();
  ASSERT_TRUE(rb) << rb.error().Message();
  EXPECT_EQ(p.holds->most, 2);
  EXPECT_NE(ra->CallID, rb->CallID);
}

}  // namespace
}  // namespace zar::plugins::contrib
