// Word searches through the command on a generated project: the hits, their order,
// totals, folders with their statistics and the snippets, first with the home index
// alone (one store) and then with a sharded and a shared member volume (the merge),
// against the answers recorded in tests/fixtures/search/results.txt. Regenerate that
// file with ZAR_RECORD_SEARCH=1 only when a change of results is intended.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <tuple>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "files/scan/scanner.h"
#include "exec.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

const std::string kExpected = std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/search/results.txt";

using testing::Exec;
using testing::Ran;

// A fixed pseudo-random sequence, so the tree is the same on every run and machine.
struct Lcg {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

// Files whose words range from one in two files (alpha) through one in ten (quartz) to
// a handful (zephyr); folder and file names carry some of them too.
void generateTree(const std::string& root, std::string_view tag, int count, uint64_t seed) {
  static const char* const kFolders[] = {"docs",        "docs/old",         "docs/old/archive", "src/include/sys",
                                         "notes/quartz", "deep/a/b/c/alpha", "media",            ""};
  static const char* const kExts[] = {".txt", ".md", ".h", ".txt", ".md", ""};
  Lcg rng{seed};
  for (int i = 0; i < count; ++i) {
    std::string folder = kFolders[rng.Below(8)];
    std::string name = std::string(tag) + "-" + std::to_string(i);
    if (rng.Below(9) == 0) name = "quartz-" + name;
    if (rng.Below(13) == 0) name = "Alpha" + name;
    name += kExts[rng.Below(6)];
    std::string text;
    int words = 8 + static_cast<int>(rng.Below(120));
    for (int w = 0; w < words; ++w) {
      uint32_t r = rng.Below(1000);
      if (r < 60) {
        text += "alpha";
      } else if (r < 72) {
        text += "quartz";
      } else if (r == 500 && rng.Below(4) == 0) {
        text += "zephyr";
      } else {
        text += "w" + std::to_string(rng.Below(400));
      }
      text += (w % 12 == 11) ? "\n" : " ";
    }
    testing::WriteFile(root + "/" + (folder.empty() ? "" : folder + "/") + name, text);
  }
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (!m || m->IsNull()) return "-";
  if (m->IsString()) return m->AsString();
  if (m->IsBool()) return m->AsBool() ? "true" : "false";
  if (auto n = m->AsInt64()) return std::to_string(*n);
  return "?";
}

// What a search answers that must not drift: totals, folders with their figures, and
// each hit in order with its size and snippet. Times are left out (they are the scan's).
std::string searchSummary(std::string_view query) {
  Ran r = Exec({"search", "--json", std::string(query)});
  std::string out = "== " + std::string(query) + " (exit " + std::to_string(r.code) + ")\n";
  if (r.code != 0) return out + r.err;
  auto v = json::Parse(r.out);
  if (!v) return out + "bad json: " + v.error().Message() + "\n";
  out += "total " + field(*v, "totalFiles") + " offset " + field(*v, "offset") + " truncated " +
         field(*v, "truncated") + "\n";
  if (const auto* dirs = v->Get("dirs"); dirs && dirs->IsArray()) {
    for (const auto& d : dirs->Elements())
      out += "dir " + field(d, "path") + " files " + field(d, "files") + " bytes " + field(d, "bytes") + " links " +
             field(d, "links") + "\n";
  }
  if (const auto* files = v->Get("files"); files && files->IsArray()) {
    for (const auto& f : files->Elements())
      out += "file " + field(f, "path") + " " + field(f, "size") + " | " + field(f, "snippet") + "\n";
  }
  return out;
}

const char* const kQueries[] = {"zephyr",         "quartz",      "alpha",         "alpha quartz", "ol",
                                "old",            "archive",     "type:md",       "type:md alpha", "w17",
                                "w17 w250 alpha", "nothinghere", "Alpha docs/old", "QUARTZ"};

TEST(SearchResultsTest, HitsTotalsFoldersAndSnippetsStayAsRecorded) {
  TempDir dir;
  const std::string root = dir / "project";
  testing::MakeProject(root, testing::kGatesOff);
  generateTree(root, "h", 320, 1);
  const std::string vol = dir / "vol", ext = dir / "ext";
  generateTree(vol, "v", 180, 2);
  generateTree(ext, "e", 90, 3);

  Chdir in(root);
  Ran scan = Exec({"scan"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  std::string got = "-- home index alone\n";
  for (const char* q : kQueries) got += searchSummary(q);

  for (const auto& [id, path, mode] : {std::tuple{"vol", vol, "sharded"}, std::tuple{"ext", ext, ""}}) {
    config::Volume v;
    v.ID = id;
    v.Path = path;
    v.IndexMode = mode;
    ASSERT_TRUE(config::AppendVolume(root, v).has_value());
  }
  {
    auto eng = app::Engine::Open(root);
    ASSERT_TRUE(eng.has_value()) << eng.error().Message();
    for (const char* id : {"vol", "ext"}) {
      auto [totals, st] = (*eng)->Index().ScanVolumeWithOptions(base::Context::Background(), id);
      ASSERT_TRUE(st.has_value()) << id << ": " << st.error().Message();
    }
    ASSERT_TRUE((*eng)->Close().has_value());
  }
  got += "-- with a sharded and a shared member volume\n";
  for (const char* q : kQueries) got += searchSummary(q);

  if (std::getenv("ZAR_RECORD_SEARCH")) {
    testing::WriteFile(kExpected, got);
    GTEST_SKIP() << "recorded " << kExpected;
  }
  EXPECT_EQ(got, testing::ReadFile(kExpected));
}

// An index file from before the name order index: the first search brings it up to the
// current schema (the command may write it) and answers as the current index does.
TEST(SearchResultsTest, AnIndexFromBeforeTheNameOrderIndexIsMigratedAndSearched) {
  TempDir dir;
  const std::string root = dir / "project";
  testing::MakeProject(root, testing::kGatesOff);
  generateTree(root, "h", 320, 1);
  Chdir in(root);
  ASSERT_EQ(Exec({"scan"}).code, 0);
  std::string want;
  for (const char* q : kQueries) want += searchSummary(q);

  const std::string db = root + "/.zevarizov/db/files.sqlite";
  auto indexed = [&] {
    auto c = base::sqlite::Conn::Open(db);
    EXPECT_TRUE(c.has_value());
    auto n = c->Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'files_name_order'");
    bool has = n && n->Step().value_or(false) && n->Int64(0) == 1;
    *n = base::sqlite::Stmt();
    (void)c->Close();
    return has;
  };
  ASSERT_TRUE(indexed());
  {
    auto c = base::sqlite::Conn::Open(db);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->Exec("DROP INDEX files_name_order").has_value());
    (void)c->Close();
  }
  std::string got;
  for (const char* q : kQueries) got += searchSummary(q);
  EXPECT_TRUE(indexed());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zar::cli
