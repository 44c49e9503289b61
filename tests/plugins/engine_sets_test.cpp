// The first-party set readers over real folders: the index's format, byte limit and
// package rules, then the archives' type, total size and digests. Then applying a set of
// real packages of the guest module to a project through the engine's plugin facade.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "app/plugins/sets.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "sets_fixture.h"

namespace zar::app::sets_test {
namespace {

using testing::TempDir;

std::string digestOf(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

std::string packageJSON(std::string_view id, std::string_view file, std::string_view archive_digest,
                        std::string_view content_digest = "", std::string_view version = "1.0.0") {
  const std::string content = content_digest.empty() ? "sha256:" + std::string(64, 'c') : std::string(content_digest);
  return "{\"id\":\"" + std::string(id) + "\",\"version\":\"" + std::string(version) + "\",\"file\":\"" +
         std::string(file) + "\",\"archive_digest\":\"" + std::string(archive_digest) + "\",\"content_digest\":\"" +
         content + "\"}";
}

std::string setJSON(const std::vector<std::string>& packages) {
  std::string out = "{\"schema\":\"zar.first-party-set/v1\",\"packages\":[";
  for (size_t i = 0; i < packages.size(); ++i) out += (i ? "," : "") + packages[i];
  return out + "]}";
}

std::string one(std::string_view file = "a.vizediraz") { return setJSON({packageJSON("zar.a", file, digestOf("A"))}); }

std::string indexError(const TempDir& dir, const std::string& text) {
  dir.Write("set.json", text);
  auto set = readFirstPartySetIndex(dir.Path());
  return set ? std::string("ok") : set.error().Message();
}

TEST(FirstPartySetIndex, RefusesBadIndexes) {
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(
        packageJSON("zar.p" + std::to_string(i), "p" + std::to_string(i) + ".vizediraz", digestOf("x")));
  }
  const std::string short_digest = "sha256:" + std::string(63, 'a');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {setJSON(seventeen), "set.json has an invalid schema or package count"},
      {setJSON({}), "set.json has an invalid schema or package count"},
      {R"({"schema":"zar.first-party-set/v2","packages":[)" + packageJSON("zar.a", "a.vizediraz", "x") + "]}",
       "set.json has an invalid schema or package count"},
      {one() + "\n" + one(), "set.json has extra data or exceeds 1048576 bytes"},
      {one() + " x", "set.json has extra data or exceeds 1048576 bytes"},
      {one() + " \n\t", "ok"},
      {setJSON({packageJSON("a.b", "a.vizediraz", "x")}), "set.json has an invalid or duplicate package id: \"a.b\""},
      {setJSON({packageJSON("zar.a", "a.vizediraz", "x"), packageJSON("zar.a", "b.vizediraz", "x")}),
       "set.json has an invalid or duplicate package id: \"zar.a\""},
      {setJSON({packageJSON("zar.a", "a.vizediraz", "x", "", "")}),
       "set.json has an invalid or duplicate package id: \"zar.a\""},
      {one("sub/a.vizediraz"), "set.json has an invalid archive name: \"sub/a.vizediraz\""},
      {one("sub\\\\a.vizediraz"), "set.json has an invalid archive name: \"sub\\\\a.vizediraz\""},
      {one("a.zip"), "set.json has an invalid archive name: \"a.zip\""},
      {one(""), "set.json has an invalid archive name: \"\""},
      {setJSON({packageJSON("zar.a", "a.vizediraz", "x", short_digest)}), "invalid content digest: a.vizediraz"},
      {setJSON({packageJSON("zar.a", "a.vizediraz", "x", "sha256:" + std::string(64, 'A'))}), "ok"},
      {setJSON({packageJSON("zar.a", "a.vizediraz", "x", "sha512:" + std::string(64, 'a'))}),
       "invalid content digest: a.vizediraz"},
  };
  TempDir dir;
  for (const Case& c : cases) EXPECT_EQ(indexError(dir, c.text), c.want) << c.text.substr(0, 200);
}

TEST(FirstPartySetIndex, UnknownMembersAreDecodingErrors) {
  TempDir dir;
  const std::string top =
      R"({"schema":"zar.first-party-set/v1","extra":1,"packages":[)" + packageJSON("zar.a", "a.vizediraz", "x") + "]}";
  EXPECT_TRUE(indexError(dir, top).starts_with("read set.json: ")) << indexError(dir, top);
  EXPECT_NE(indexError(dir, top).find("extra"), std::string::npos);
  std::string inner = one();
  inner.insert(inner.find("\"id\""), "\"signature\":\"s\",");
  EXPECT_TRUE(indexError(dir, inner).starts_with("read set.json: ")) << indexError(dir, inner);
  EXPECT_TRUE(indexError(dir, "{\"schema\": ").starts_with("read set.json: "));
  EXPECT_TRUE(indexError(dir, "").starts_with("read set.json: "));
}

TEST(FirstPartySetIndex, ReadsUpToTheByteLimitAndNoFurther) {
  TempDir dir;
  std::string text = one();
  text.append(static_cast<size_t>(kMaxFirstPartySetIndexBytes) - text.size(), ' ');
  EXPECT_EQ(indexError(dir, text), "ok");
  // A byte more: refused by its size before anything is decoded, even as broken JSON.
  text.back() = '{';
  text.push_back(' ');
  EXPECT_EQ(indexError(dir, text), "set.json must be a regular file of at most 1048576 bytes");
}

TEST(FirstPartySetIndex, ChecksTheFolderAndTheIndexFile) {
  EXPECT_EQ(readFirstPartySetIndex("").error().Message(), "package set directory is required");
  TempDir dir;
  EXPECT_FALSE(readFirstPartySetIndex(dir.Path("missing")).has_value());
  dir.Write("file", "x");
  EXPECT_EQ(readFirstPartySetIndex(dir.Path("file")).error().Message(),
            "package set path is not a directory: " + dir.Path("file"));
  EXPECT_FALSE(readFirstPartySetIndex(dir.Path()).has_value());  // no set.json
  std::filesystem::create_directory(dir.Path("set.json"));
  EXPECT_EQ(readFirstPartySetIndex(dir.Path()).error().Message(),
            "set.json must be a regular file of at most 1048576 bytes");
}

TEST(FirstPartySetDigest, FormatOnly) {
  EXPECT_TRUE(validFirstPartyDigest("sha256:" + std::string(64, 'f')));
  EXPECT_TRUE(validFirstPartyDigest("sha256:" + std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(validFirstPartyDigest("sha256:" + std::string(64, 'g')));
  EXPECT_FALSE(validFirstPartyDigest("sha256:" + std::string(65, 'a')));
  EXPECT_FALSE(validFirstPartyDigest("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(validFirstPartyDigest(""));
}

// A sparse file of size zero bytes.
void sparseFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// sparseFile and the digest of its bytes.
std::string sparseArchive(const std::string& path, int64_t size) {
  sparseFile(path, size);
  base::Sha256 sha;
  const std::string chunk(1 << 20, '\0');
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(chunk.size())) {
    sha.Update(std::string_view(chunk).substr(0, static_cast<size_t>(std::min<int64_t>(left, chunk.size()))));
  }
  return "sha256:" + sha.FinalHex();
}

TEST(FirstPartySetArchives, TypeSizeAndDigest) {
  TempDir dir;
  dir.Write("a.vizediraz", "A");
  auto error = [&](const std::string& text) {
    dir.Write("set.json", text);
    auto set = readFirstPartySet(dir.Path());
    return set ? std::string("ok") : set.error().Message();
  };
  EXPECT_EQ(error(one()), "ok");
  EXPECT_EQ(error(setJSON({packageJSON("zar.a", "a.vizediraz", digestOf("B"))})),
            "archive digest mismatch: a.vizediraz");
  EXPECT_EQ(error(setJSON({packageJSON("zar.a", "a.vizediraz", digestOf("A").replace(7, 1, "F"))})),
            "archive digest mismatch: a.vizediraz");
  EXPECT_TRUE(error(one("gone.vizediraz")).starts_with("archive gone.vizediraz: "));
  std::filesystem::create_symlink(dir.Path("a.vizediraz"), dir.Path("link.vizediraz"));
  EXPECT_EQ(error(one("link.vizediraz")), "archive link.vizediraz must be a regular file");
  std::filesystem::create_directory(dir.Path("dir.vizediraz"));
  EXPECT_EQ(error(one("dir.vizediraz")), "archive dir.vizediraz must be a regular file");
}

TEST(FirstPartySetArchives, AllArchivesTogetherStayWithinTheLimit) {
  TempDir dir;
  const std::string big = sparseArchive(dir.Path("big.vizediraz"), 200 << 20);
  const std::string more = digestOf("unread");
  sparseFile(dir.Path("more.vizediraz"), 100 << 20);
  dir.Write("set.json",
            setJSON({packageJSON("zar.big", "big.vizediraz", big), packageJSON("zar.more", "more.vizediraz", more)}));
  auto set = readFirstPartySet(dir.Path());
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "package set archives exceed 268435456 bytes");
}

// A project opened by the engine, with a host, and a set folder beside it.
class ApplySet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(project_.Path(".zevarizov")).has_value());
    engine_ = sets_fixture::openWithHost(project_.Path());
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close().has_value());
    }
  }
  ProjectPlugins& plugins() { return engine_->Plugins(); }

  static testing::PluginPackage packageOf(std::string_view id, std::string_view salt = "") {
    return sets_fixture::setPackage(id, "1.0.0", salt);
  }
  static std::string contentOf(const testing::PluginPackage& p) { return sets_fixture::contentDigestOf(p); }
  // Writes the archives and set.json; archive, when given, replaces a package's bytes.
  void layOut(const std::vector<testing::PluginPackage>& packages, std::string_view version = "1.0.0",
              std::string_view archive = "") {
    std::vector<std::string> entries;
    for (const testing::PluginPackage& p : packages) {
      const std::string id =
          p.Manifest.substr(p.Manifest.find("id = \"") + 6,
                            p.Manifest.find('"', p.Manifest.find("id = \"") + 6) - p.Manifest.find("id = \"") - 6);
      const std::string bytes = archive.empty() ? p.Zip() : std::string(archive);
      set_.Write(id + ".vizediraz", bytes);
      entries.push_back(packageJSON(id, id + ".vizediraz", digestOf(bytes), contentOf(p), version));
    }
    set_.Write("set.json", setJSON(entries));
  }
  std::pair<FirstPartySetResult, Status> apply(std::vector<std::string>* steps = nullptr) {
    return PluginApplyFirstPartySet(plugins(), project_.Path(), base::Context::Background(), set_.Path(),
                                    [steps](std::string_view step, std::string_view id, int i, int n) {
                                      if (steps) {
                                        steps->push_back(std::string(step) + " " + std::string(id) + " " +
                                                         std::to_string(i) + "/" + std::to_string(n));
                                      }
                                    });
  }
  bool stagingEmpty() const { return sets_fixture::stagingEmpty(project_.Path()); }

  TempDir project_{"zar-set-project-"};
  TempDir set_{"zar-set-"};
  std::shared_ptr<Engine> engine_;
};

std::vector<std::string> idsAndActions(const std::vector<FirstPartySetItem>& items) {
  std::vector<std::string> out;
  for (const FirstPartySetItem& i : items) out.push_back(i.ID + " " + i.NextAction + " " + i.State);
  return out;
}

TEST_F(ApplySet, InstallsNewPluginsOnceAndReportsThemCurrentAfterwards) {
  const auto a = packageOf("zar.a"), b = packageOf("zar.b");
  layOut({a, b});
  std::vector<std::string> steps;
  auto [first, st] = apply(&steps);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(steps, (std::vector<std::string>{"verify zar.a 0/2", "verify zar.b 1/2", "apply zar.a 0/2",
                                             "apply zar.b 1/2", "complete  2/2"}));
  EXPECT_EQ(first.Total, 2);
  EXPECT_EQ(idsAndActions(first.Installed), (std::vector<std::string>{"zar.a review-enable installed-disabled",
                                                                      "zar.b review-enable installed-disabled"}));
  ASSERT_EQ(first.Installed.size(), 2u);
  EXPECT_EQ(first.Installed[0].ActiveDigest, contentOf(a));
  EXPECT_EQ(first.Installed[0].ArchiveFile, "zar.a.vizediraz");
  EXPECT_EQ(first.Installed[0].RequestedCapabilities, (std::vector<std::string>{"project.files.find"}));
  EXPECT_TRUE(first.Current.empty());
  EXPECT_TRUE(stagingEmpty());

  auto [second, st2] = apply();
  ASSERT_TRUE(st2.has_value()) << st2.error().Message();
  EXPECT_TRUE(second.Installed.empty());
  EXPECT_EQ(idsAndActions(second.Current), (std::vector<std::string>{"zar.a review-enable installed-disabled",
                                                                     "zar.b review-enable installed-disabled"}));
  EXPECT_TRUE(stagingEmpty());
  auto text = json::Encode(second);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(
      R"({"schema":"zar.first-party-set.result/v1","total":2,"installed":[],"current":[{"id":"zar.a",)"))
      << *text;
  EXPECT_NE(text->find(R"("updates":[])"), std::string::npos) << *text;
  EXPECT_EQ(plugins().PluginRegistry().Plugins.size(), 2u);
}

TEST_F(ApplySet, NeverChangesARegisteredPlugin) {
  const auto a = packageOf("zar.a"), b = packageOf("zar.b");
  layOut({a, b});
  ASSERT_TRUE(apply().second.has_value());
  ASSERT_TRUE(plugins().PluginQuarantineRelease("zar.a", contentOf(a), "bad", "alice").has_value());
  const auto b2 = packageOf("zar.b", "next");
  layOut({a, b2});
  auto [r, st] = apply();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(idsAndActions(r.Current), (std::vector<std::string>{"zar.a resolve-quarantine quarantined"}));
  EXPECT_EQ(idsAndActions(r.Updates), (std::vector<std::string>{"zar.b review-update installed-disabled"}));
  ASSERT_EQ(r.Updates.size(), 1u);
  EXPECT_EQ(r.Updates[0].ActiveDigest, contentOf(b));
  EXPECT_EQ(plugins::registryEntry(plugins().PluginRegistry(), "zar.b")->ActiveContentDigest, contentOf(b));
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(ApplySet, ASetThatFailsItsChecksInstallsNothing) {
  const auto a = packageOf("zar.a"), b = packageOf("zar.b");
  struct Case {
    std::string name;
    std::function<void()> lay;
    std::string want;
  } cases[] = {
      {"version",
       [&] {
         layOut({a, b}, "2.0.0");
       },
       "zar.a.vizediraz does not match set.json"},
      {"archive",
       [&] {
         layOut({a, b}, "1.0.0", "not a package");
       },
       "stage zar.a.vizediraz: "},
  };
  for (const Case& c : cases) {
    c.lay();
    auto [r, st] = apply();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(r.Total, 2) << c.name;
    EXPECT_TRUE(r.Installed.empty()) << c.name;
    EXPECT_TRUE(plugins().PluginRegistry().Plugins.empty()) << c.name;
    EXPECT_TRUE(stagingEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace zar::app::sets_test
