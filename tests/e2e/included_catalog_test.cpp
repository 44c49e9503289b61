// The included text catalogue extractor through the built zar and the plugin set beside
// it: a fresh project gets "zar.catalog.text" enabled, a catalogue is configured over a
// copy of part of the machine's documentation tree (/usr/share/doc) beside a few files
// of the project's own formats, a served run completes over every file, and catalogue
// search and research search find known sentences, never the text of HTML scripts and styles or the keys of
// a typed document.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/json.h"
#include "platform/process.h"
#include "served.h"

namespace zar::e2e {
namespace incatalog {
namespace {

using namespace std::chrono_literals;

// Documentation of packages every build machine has (the build needs them).
const std::vector<std::string> kDocs = {"base-passwd", "dpkg", "libre2-9"};

struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

class IncludedCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
    for (const std::string& d : kDocs) {
      if (!std::filesystem::is_directory("/usr/share/doc/" + d)) GTEST_SKIP() << "no /usr/share/doc/" << d;
    }
    ASSERT_EQ(run({"init"}).code, 0);
  }
  void TearDown() override {
    if (port_ > 0) run({"serve", "stop"});
  }

  Output run(std::vector<std::string> args) {
    args.insert(args.begin(), kServedZar);
    std::filesystem::remove(out_.Path("run.out"));
    std::filesystem::remove(out_.Path("run.err"));
    platform::SpawnOptions opts{args,
                                {"PATH=/usr/bin:/bin"},
                                dir_.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(out_.Path("run.out")),
                                platform::Stdio::File(out_.Path("run.err"))};
    Output o;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return o;
    auto st = child->Wait();
    o.code = st && st->exited ? st->code : -1;
    o.out = zar::testing::ReadFile(out_.Path("run.out"));
    o.err = zar::testing::ReadFile(out_.Path("run.err"));
    return o;
  }
  json::Value status() {
    Output s = run({"catalog", "status", "docs", "--json"});
    return s.code == 0 ? json::Parse(s.out).value_or(json::Value()) : json::Value();
  }
  static int64_t count(const json::Value& s, std::string_view key) {
    const json::Value* v = s.IsObject() ? s.Get(key) : nullptr;
    return v && v->AsInt64() ? *v->AsInt64() : -1;
  }
  // The paths of the items catalogue search finds for query.
  std::vector<std::string> found(const std::string& query) {
    Output r = run({"catalog", "search", "docs", query, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> paths;
    auto doc = json::Parse(r.out);
    const json::Value* items = doc && doc->IsObject() ? doc->Get("items") : nullptr;
    if (!items || !items->IsArray()) return paths;
    for (const json::Value& it : items->Elements()) {
      const json::Value* p = it.Get("path");
      if (p && p->IsString()) paths.push_back(p->AsString());
    }
    return paths;
  }

  zar::testing::TempDir dir_{"zar-included-catalog-"};
  zar::testing::TempDir out_{"zar-included-catalog-out-"};
  int port_ = 0;
};

TEST_F(IncludedCatalog, ARunOverARealDocumentationTreeFindsItsSentences) {
  std::filesystem::create_directories(dir_.Path("doc"));
  for (const std::string& d : kDocs) {
    std::error_code ec;
    std::filesystem::copy("/usr/share/doc/" + d, dir_.Path("doc/" + d), std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << d << ": " << ec.message();
  }
  dir_.Write("doc/own/page.html",
             "<html><head><title>Field notes</title><style>.quetzalstyle { color: red }</style>"
             "<script>var quetzalscript = 1;</script></head><body><p>The heron waits &amp; watches"
             "<br>by the reed bed.</p><!-- quetzalcomment --></body></html>\n");
  dir_.Write("doc/own/trip.note", R"({"title":"Lake trip","body":"We counted forty \"grebes\" on the water."})");
  dir_.Write("doc/own/guide.md", "# Birding guide\n\nBinoculars first, field guide second.\n");
  dir_.Write("doc/own/count.py", "# tally the kingfisher sightings\nprint(3)\n");
  ASSERT_EQ(run({"scan"}).code, 0);
  Output enabled = run({"plugin", "status", "zar.catalog.text"});
  EXPECT_NE(enabled.out.find("enabled"), std::string::npos) << enabled.out << enabled.err;

  Output configured =
      run({"catalog", "configure", "docs", "--provider", "zar.catalog.text/text", "--scope", "home=@home/doc", "--enable"});
  ASSERT_EQ(configured.code, 0) << configured.err;
  port_ = FreePort();
  ASSERT_GT(port_, 0);
  Output up = run({"serve", "-d", "--port", std::to_string(port_)});
  ASSERT_EQ(up.code, 0) << up.err;
  ASSERT_EQ(run({"catalog", "run", "docs"}).code, 0);
  json::Value done;
  for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
    done = status();
    const json::Value* state = done.IsObject() ? done.Get("state") : nullptr;
    if (state && state->IsString() && state->AsString() == "complete") break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string shown = json::Encode(done).value_or("");
  ASSERT_NE(shown.find(R"("state":"complete")"), std::string::npos) << shown;
  EXPECT_GE(count(done, "eligible"), 10) << shown;
  EXPECT_EQ(count(done, "processed"), count(done, "eligible")) << shown;
  EXPECT_EQ(count(done, "failed"), 0) << shown;

  // Research search over the served catalogue finds the same passage.
  Reply research = Http(port_, "GET", "/api/v1/research/search?catalogs=docs&q=See%20Debian%20Policy");
  EXPECT_EQ(research.status, 200) << research.body;
  EXPECT_NE(research.body.find("doc/base-passwd/users-and-groups.html"), std::string::npos) << research.body;

  const struct {
    const char* query;
    std::vector<std::string> paths;
  } cases[] = {
      {"See Debian Policy for further details", {"@home/doc/base-passwd/users-and-groups.html"}},
      {"A dpkg trigger is a facility that allows events caused by one package", {"@home/doc/dpkg/spec/triggers.txt"}},
      {"heron waits & watches by the reed bed", {"@home/doc/own/page.html"}},
      {"forty grebes", {"@home/doc/own/trip.note"}},
      {"Binoculars first", {"@home/doc/own/guide.md"}},
      {"kingfisher sightings", {"@home/doc/own/count.py"}},
      {"quetzalscript", {}},
      {"quetzalstyle", {}},
      {"quetzalcomment", {}},
      {"body", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(found(c.query), c.paths);
  }
  // Titles come from the documents themselves.
  Output titled = run({"catalog", "search", "docs", "heron", "--json"});
  EXPECT_NE(titled.out.find(R"("title":"Field notes")"), std::string::npos) << titled.out;
  Output note = run({"catalog", "search", "docs", "grebes", "--json"});
  EXPECT_NE(note.out.find(R"("title":"Lake trip")"), std::string::npos) << note.out;
}

}  // namespace
}  // namespace incatalog
}  // namespace zar::e2e
