// Search text from plugins over scanned projects and real inspector guests: whose text
// reaches the engine's search index (a recording stand-in for its searchIndex backend),
// trimmed or cleared, and what the disable of a plugin leaves in its place.
#include "plugins/contrib/search_text.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "plugins/contrib/capability_selector.h"
#include "plugins/lifecycle/enable.h"
#include "inspector_fixture.h"

namespace zar::plugins::contrib {
namespace {

using inspecttest::Inspector;
using inspecttest::InspectorProject;
using inspecttest::kMarkdown;
using inspecttest::SearchTextOffer;
using zar::testing::Bg;

const std::string kOffering = Inspector("plain", "inspect", kMarkdown) + SearchTextOffer(kMarkdown);

struct TextProject : InspectorProject {
  TextProject() {
    Write("notes/a.md", "alpha");
    Write("notes/b.md", "bravo");
  }
  void Select(std::string_view plugin) {
    base::MutexLock lock(host->Mutex());
    ASSERT_TRUE(loadCapabilitySelectorLocked(*host).has_value());
    ASSERT_TRUE(setCapabilitySelection(*host, kSearchTextSlot, "ext:.md", plugin).has_value());
  }
  std::string Supplement(const std::string& path) {
    std::lock_guard lock(search->mu);
    auto it = search->supplements.find(path);
    return it == search->supplements.end() ? "<none>" : it->second;
  }
};

TEST(PluginSearchText, WhoseTextReachesTheIndex) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> plugins;  // id, contributions
    const char* selected;
    const char* supplement;
  } cases[] = {
      {"single occupant, trimmed", {{"demo.one", kOffering}}, "", "a.md"},
      {"blank text clears", {{"demo.one", Inspector("plain", "blank", kMarkdown) + SearchTextOffer(kMarkdown)}}, "",
       ""},
      {"no offer, no text", {{"demo.one", Inspector("plain", "inspect", kMarkdown)}}, "", "<none>"},
      {"two occupants, none chosen", {{"demo.one", kOffering}, {"demo.two", kOffering}}, "", "<none>"},
      {"two occupants, one chosen", {{"demo.one", kOffering}, {"demo.two", kOffering}}, "demo.two", "a.md"},
      // A choice naming a plugin that does not offer the slot for the file counts for
      // nothing: the one occupant's text is used, the chosen plugin's is not.
      {"choice of a non-occupant",
       {{"demo.one", kOffering}, {"demo.two", Inspector("plain", "blank", kMarkdown)}},
       "demo.two",
       "a.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextProject p;
    for (const auto& [id, contributions] : c.plugins) p.Add(id, contributions);
    p.Scan();
    if (*c.selected) p.Select(c.selected);
    p.RunScan();
    EXPECT_EQ(p.Supplement("@home/notes/a.md"), c.supplement);
    for (const auto& [id, contributions] : c.plugins) {
      EXPECT_TRUE(p.Row(id, "plain", "@home/notes/a.md")) << id;  // every answer is stored
    }
    if (std::string_view(c.name) == "two occupants, one chosen") {
      files::Record a = p.Record("@home/notes/a.md");
      EXPECT_TRUE(pluginFillsSearchTextSlot(*p.host, " demo.two ", a));
      EXPECT_FALSE(pluginFillsSearchTextSlot(*p.host, "demo.one", a));
      EXPECT_FALSE(pluginFillsSearchTextSlot(*p.host, "", a));
    }
  }
}

TEST(PluginSearchText, DisableHandsTheFilesToTheNextRowOrToNone) {
  TextProject p;
  p.Write("notes/only-one.md", "x");
  p.Add("demo.one", kOffering);
  p.Add("demo.two", Inspector("plain", "inspect", R"({ extensions = [".md"] })") + SearchTextOffer(kMarkdown));
  p.Scan();
  p.Select("demo.one");
  p.RunScan();
  ASSERT_EQ(p.Supplement("@home/notes/a.md"), "a.md");
  // demo.two has no row for this file: it was never inspected by it.
  {
    auto store = p.Index();
    ASSERT_TRUE(store->DeletePluginInspectorPaths("demo.two", p.project.Entry("demo.two").ActiveContentDigest,
                                                  "plain", {"@home/notes/only-one.md"})
                    .has_value());
    (void)store->Close();
  }
  auto fed = pluginSearchPaths(*p.host, "demo.one", "");
  ASSERT_TRUE(fed);
  EXPECT_EQ(*fed, (std::vector<std::string>{"@home/notes/a.md", "@home/notes/b.md", "@home/notes/only-one.md"}));

  p.search->calls.clear();
  auto disabled = PluginDisable(p.host.get(), "demo.one", p.project.Entry("demo.one").ActiveContentDigest, "test");
  ASSERT_TRUE(disabled) << disabled.error().Message();
  // The next row's text goes as it was stored.
  EXPECT_EQ(p.search->calls, (std::vector<std::string>{"@home/notes/a.md=  a.md  ", "@home/notes/b.md=  b.md  ",
                                                       "@home/notes/only-one.md="}));
}

TEST(PluginSearchText, RecomputeSkipsUnindexedAndStopsAtABadPath) {
  TextProject p;
  p.Add("demo.one", kOffering);
  p.Scan();
  p.RunScan();
  p.search->calls.clear();
  EXPECT_TRUE(refreshSearchPaths(*p.host, Bg(), {"@home/notes/gone.md", "notes/b.md"}).has_value());
  EXPECT_EQ(p.search->calls, (std::vector<std::string>{"notes/b.md=  b.md  "}));
  p.search->calls.clear();
  EXPECT_FALSE(refreshSearchPaths(*p.host, Bg(), {"@home/notes/a.md", "../escape.md", "@home/notes/b.md"}));
  EXPECT_EQ(p.search->calls, (std::vector<std::string>{"@home/notes/a.md=  a.md  "}));
  auto cancelled = base::WithCancel(Bg());
  cancelled.cancel();
  EXPECT_FALSE(refreshSearchPaths(*p.host, cancelled.ctx, {"@home/notes/a.md"}));
  // Without a search index there is nothing to do.
  p.host->SetSearchIndexBackend(nullptr);
  EXPECT_TRUE(refreshSearchPaths(*p.host, Bg(), {"../escape.md"}).has_value());
}

}  // namespace
}  // namespace zar::plugins::contrib
