// The data scopes of UI extensions over a real project: absent documents, the version
// check of every write, layout versions, the byte limits, the stored form, confinement
// beneath the project root, racing writers and a writer killed before its rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/crash_child.h"
#include "app/errors.h"
#include "app/extensions/extension_data.h"
#include "app/extensions/project_extensions.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "extensions/development.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::ReadFile;
using zar::testing::WriteFile;
namespace fs = std::filesystem;

constexpr const char* kEnvelopeHead = R"({"schema":"zar.extension.data/v1","schemaVersion":1,"value":)";

class ExtensionData : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    Open();
    install("notes", 0);
    enable("notes");
  }
  // A project folder extension; state_schema 0 leaves it out of the manifest.
  void install(const std::string& id, int64_t state_schema) {
    std::string extra = state_schema > 0 ? ",\"state_schema\":" + std::to_string(state_schema) : "";
    WriteFile(base::Join(root_, "_zar", "extensions", id, "manifest.json"),
              R"({"schema":"zar.extension.manifest/v1","id":")" + id +
                  R"(","name":"N","version":"1.0","main":"main.js")" + extra + "}");
    WriteFile(base::Join(root_, "_zar", "extensions", id, "main.js"), "export default 1;\n");
  }
  void enable(const std::string& id, bool on = true) {
    auto st = engine_->Extensions().SetExtensionEnabledWithOrigins(id, on, {}, true);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  ExtensionDataScopes& d() { return engine_->ExtensionData(); }
  std::string stateFile(const std::string& id = "notes") {
    return base::Join(root_, ".zevarizov", "extensions", "data", id, "state.json");
  }
  std::string cacheFile(const std::string& id = "notes") {
    return base::Join(root_, ".zevarizov", "cache", "extensions", id, "cache.json");
  }
  ExtensionDataRecord read(std::string_view scope, std::string_view id = "notes") {
    auto r = d().ExtensionDataRead(id, scope);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : ExtensionDataRecord{};
  }
  ExtensionDataRecord write(std::string_view scope, int64_t version, std::string_view value,
                            std::string_view expected) {
    auto r = d().ExtensionDataWrite("notes", scope, version, value, expected);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : ExtensionDataRecord{};
  }
  std::string writeError(std::string_view scope, int64_t version, std::string_view value,
                         std::string_view expected, std::string_view id = "notes") {
    auto r = d().ExtensionDataWrite(id, scope, version, value, expected);
    return r ? "" : r.error().Message();
  }
  // The names in folder other than the document itself.
  std::vector<std::string> strays(const std::string& folder, const std::string& keep) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST_F(ExtensionData, NeverWrittenScopesAndTheVersionCheck) {
  for (const char* scope : {"state", "settings", "cache"}) {
    ExtensionDataRecord r = read(scope);
    EXPECT_EQ(r.Schema, "zar.extension.data/v1");
    EXPECT_EQ(r.Scope, scope);
    EXPECT_EQ(r.SchemaVersion, 1) << scope;
    EXPECT_EQ(r.Value.Text(), "null") << scope;
    EXPECT_EQ(r.Version, "") << scope;
  }
  ExtensionDataRecord first = write("state", 1, R"({"n":1})", "");
  EXPECT_EQ(first.Version, "sha256:" + base::Sha256Hex(ReadFile(stateFile())));
  // Nothing stored is no longer true: a second blind write loses.
  EXPECT_EQ(writeError("state", 1, R"({"n":2})", ""), "extension data changed; read it again");
  // Two writers that read the same version: the first wins, the second must read again.
  ExtensionDataRecord second = write("state", 1, R"({"n":3})", first.Version);
  EXPECT_EQ(writeError("state", 1, R"({"n":4})", first.Version), "extension data changed; read it again");
  EXPECT_EQ(read("state").Value.Text(), R"({"n":3})");
  EXPECT_EQ(read("state").Version, second.Version);
  // The scopes are separate documents.
  EXPECT_EQ(read("settings").Version, "");
}

TEST_F(ExtensionData, WritesOfAnotherLayoutVersionAreRefused) {
  install("notes", 2);
  for (int64_t v : {0, 1, 3}) {
    EXPECT_EQ(writeError("state", v, "1", ""), "extension data schema does not match the enabled release") << v;
    EXPECT_EQ(writeError("state", v, "1", "sha256:whatever"),
              "extension data schema does not match the enabled release")
        << v;
  }
  EXPECT_EQ(read("cache").SchemaVersion, 2);
  write("state", 2, "1", "");
}

TEST_F(ExtensionData, RaisedLayoutVersionKeepsStateAndDropsTheCache) {
  ExtensionDataRecord state = write("state", 1, R"({"old":true})", "");
  ExtensionDataRecord settings = write("settings", 1, R"("dark")", "");
  write("cache", 1, R"([1,2,3])", "");
  const std::string cache_bytes = ReadFile(cacheFile());
  install("notes", 2);

  ExtensionDataRecord r = read("state");
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_EQ(r.Version, state.Version);
  EXPECT_EQ(r.Value.Text(), R"({"old":true})");
  EXPECT_EQ(read("settings").Version, settings.Version);
  ExtensionDataRecord c = read("cache");
  EXPECT_EQ(c.SchemaVersion, 2);
  EXPECT_EQ(c.Value.Text(), "null");
  EXPECT_EQ(c.Version, "");
  EXPECT_EQ(ReadFile(cacheFile()), cache_bytes);  // absent to this release, not removed

  // The extension migrates its own state by writing it back under the new version.
  ExtensionDataRecord migrated = write("state", 2, R"({"new":true})", state.Version);
  EXPECT_EQ(read("state").SchemaVersion, 2);
  EXPECT_EQ(read("state").Version, migrated.Version);
  // The old cache counts as absent, so only a blind write replaces it.
  EXPECT_EQ(writeError("cache", 2, "[]", "sha256:" + base::Sha256Hex(cache_bytes)),
            "extension data changed; read it again");
  write("cache", 2, "[]", "");
}

TEST_F(ExtensionData, LimitsCountTheWholeEnvelope) {
  const size_t overhead = std::string(kEnvelopeHead).size() + 1 + 2;  // the closing brace and the quotes
  const std::string fits = "\"" + std::string(kExtensionDataLimit - overhead, 'a') + "\"";
  ExtensionDataRecord stored = write("settings", 1, fits, "");
  const std::string path = base::Join(root_, ".zevarizov", "extensions", "data", "notes", "settings.json");
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kExtensionDataLimit));
  EXPECT_EQ(read("settings").Version, stored.Version);

  const std::string over = "\"" + std::string(kExtensionDataLimit - overhead + 1, 'a') + "\"";
  EXPECT_EQ(writeError("settings", 1, over, stored.Version), "extension data exceeds its byte limit");
  EXPECT_EQ(read("settings").Version, stored.Version);

  // The cache takes four times as much.
  const std::string big = "\"" + std::string(3 * kExtensionDataLimit, 'c') + "\"";
  write("cache", 1, big, "");
  EXPECT_EQ(writeError("state", 1, big, ""), "extension data exceeds its byte limit");

  // A stored file over its limit (made by hand) blocks reads and writes of its scope.
  WriteFile(stateFile(), std::string(kEnvelopeHead) + "\"" + std::string(kExtensionDataLimit, 'x') + "\"}");
  auto r = d().ExtensionDataRead("notes", "state");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrExtensionDataTooLarge));
}

TEST_F(ExtensionData, StoredCompactAndReadBackCompact) {
  const std::string given = "{ \"title\" : \"a <b> & c\",\n  \"list\": [ 1,\n 2 ] }";
  ExtensionDataRecord w = write("state", 1, given, "");
  EXPECT_EQ(w.Value.Text(), given);
  const std::string compact = R"({"title":"a \u003cb\u003e \u0026 c","list":[1,2]})";
  EXPECT_EQ(ReadFile(stateFile()), std::string(kEnvelopeHead) + compact + "}");
  ExtensionDataRecord r = read("state");
  EXPECT_EQ(r.Value.Text(), compact);
  EXPECT_EQ(r.Version, w.Version);

  struct stat st {};
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(stateFile()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(strays(base::Dir(stateFile()), "state.json").empty());
}

TEST_F(ExtensionData, RefusalsAndDamagedDocuments) {
  auto failure = [](const auto& r) { return r ? std::string() : r.error().Message(); };
  EXPECT_EQ(failure(d().ExtensionDataRead("notes", "x")), "extension data request is invalid: scope");
  EXPECT_EQ(writeError("x", 1, "1", ""), "extension data request is invalid: scope");
  for (const char* bad : {"", "{", "[1,]", "1 2", "nul"}) {
    EXPECT_EQ(writeError("state", 1, bad, ""), "extension data request is invalid: value must be valid JSON") << bad;
  }
  EXPECT_EQ(failure(d().ExtensionDataRead("missing", "state")), "extension is not enabled");

  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"not json", "extension data is invalid: "},
      {R"({"schema":"zar.extension.data/v2","schemaVersion":1,"value":1})", "extension data has an unsupported envelope"},
      {R"({"schema":"zar.extension.data/v1","schemaVersion":0,"value":1})", "extension data has an unsupported envelope"},
      {R"({"schema":"zar.extension.data/v1","schemaVersion":1})", "extension data has an unsupported envelope"},
  };
  for (const Case& c : cases) {
    WriteFile(stateFile(), c.bytes);
    EXPECT_EQ(failure(d().ExtensionDataRead("notes", "state")).substr(0, c.want.size()), c.want) << c.bytes;
    // A damaged document blocks writes to its scope, whatever they expect.
    EXPECT_EQ(writeError("state", 1, "1", "").substr(0, c.want.size()), c.want) << c.bytes;
    EXPECT_EQ(ReadFile(stateFile()), c.bytes);
  }
  // Members beside the three are ignored.
  WriteFile(stateFile(), R"({"schema":"zar.extension.data/v1","schemaVersion":1,"value":7,"note":"x"})");
  EXPECT_EQ(read("state").Value.Text(), "7");
}

TEST_F(ExtensionData, DisabledExtensionsReachNothingAndKeepTheirFiles) {
  write("state", 1, "1", "");
  write("cache", 1, "2", "");
  const std::string state = ReadFile(stateFile()), cache = ReadFile(cacheFile());
  enable("notes", false);
  auto failure = [](const auto& r) { return r ? std::string() : r.error().Message(); };
  for (const char* scope : {"state", "settings", "cache"}) {
    EXPECT_EQ(failure(d().ExtensionDataRead("notes", scope)), "extension is not enabled") << scope;
    EXPECT_EQ(writeError(scope, 1, "3", ""), "extension is not enabled") << scope;
  }
  EXPECT_EQ(failure(d().ExtensionDataClearCache("notes")), "extension is not enabled");
  EXPECT_EQ(ReadFile(stateFile()), state);
  EXPECT_EQ(ReadFile(cacheFile()), cache);
  // Enabled again, the same documents are there.
  enable("notes");
  EXPECT_EQ(read("state").Value.Text(), "1");
}

TEST_F(ExtensionData, ClearingTheCache) {
  EXPECT_TRUE(d().ExtensionDataClearCache("notes").has_value());  // never written
  write("cache", 1, "[1]", "");
  write("state", 1, "1", "");
  EXPECT_TRUE(d().ExtensionDataClearCache("notes").has_value());
  EXPECT_FALSE(fs::exists(cacheFile()));
  EXPECT_TRUE(fs::is_directory(base::Dir(cacheFile())));  // the folder stays
  EXPECT_EQ(read("cache").Version, "");
  EXPECT_EQ(read("state").Value.Text(), "1");
  EXPECT_TRUE(d().ExtensionDataClearCache("notes").has_value());
}

TEST_F(ExtensionData, LinksNeverLeadOutOfTheProject) {
  const std::string outside = Outside("elsewhere");
  WriteFile(base::Join(outside, "state.json"), std::string(kEnvelopeHead) + "\"outside\"}");
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov", "extensions", "data")).has_value());
  fs::create_symlink(outside, base::Join(root_, ".zevarizov", "extensions", "data", "notes"));
  auto r = d().ExtensionDataRead("notes", "state");
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(d().ExtensionDataWrite("notes", "state", 1, "1", "").has_value());
  EXPECT_EQ(ReadFile(base::Join(outside, "state.json")), std::string(kEnvelopeHead) + "\"outside\"}");
  EXPECT_EQ(strays(outside, "state.json").size(), 0u);

  // A document that is a link out of the project is not followed either.
  fs::remove(base::Join(root_, ".zevarizov", "extensions", "data", "notes"));
  ASSERT_TRUE(base::MkdirAll(base::Dir(stateFile())).has_value());
  fs::create_symlink(base::Join(outside, "state.json"), stateFile());
  EXPECT_FALSE(d().ExtensionDataRead("notes", "state").has_value());
}

TEST_F(ExtensionData, ARemoteCallerNeverReachesADevelopmentLink) {
  const std::string dev = Outside("dev");
  WriteFile(base::Join(dev, "manifest.json"),
            R"({"schema":"zar.extension.manifest/v1","id":"live","name":"L","version":"1.0","main":"main.js"})");
  WriteFile(base::Join(dev, "main.js"), "export default 1;\n");
  ASSERT_TRUE(extensions::LinkDevelopment(root_, dev).has_value());
  auto local = d().ExtensionDataWrite("live", "state", 1, "1", "", true);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  auto failure = [](const auto& r) { return r ? std::string() : r.error().Message(); };
  EXPECT_EQ(failure(d().ExtensionDataRead("live", "state", false)), "extension is not enabled");
  EXPECT_EQ(failure(d().ExtensionDataWrite("live", "state", 1, "2", local->Version, false)), "extension is not enabled");
  EXPECT_EQ(failure(d().ExtensionDataClearCache("live", false)), "extension is not enabled");
  EXPECT_EQ(read("state", "live").Value.Text(), "1");
}

TEST_F(ExtensionData, RacingWritersCannotBothPassTheCheck) {
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      auto r = d().ExtensionDataWrite("notes", "state", 1, std::to_string(i), "");
      if (r) {
        ++won;
      } else if (r.error().Is(ErrExtensionDataChanged)) {
        ++lost;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 7);
  EXPECT_TRUE(strays(base::Dir(stateFile()), "state.json").empty());
}

TEST_F(ExtensionData, AWriterKilledBeforeItsRenameLeavesTheOldDocument) {
  ExtensionDataRecord old = write("state", 1, R"({"kept":true})", "");
  const std::string bytes = ReadFile(stateFile());
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();

  const std::string root = root_;
  auto crash = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
    auto e = Engine::Open(root);
    if (!e) ::_exit(4);
    base::StopAtNthFileOpForTest(base::FileOp::Rename, 1, [&] {
      reached();
      for (;;) ::pause();
    });
    (void)(*e)->ExtensionData().ExtensionDataWrite("notes", "state", 1, R"({"kept":false})", old.Version);
    ::_exit(5);
  });
  ASSERT_TRUE(crash.reached && crash.killed) << crash.Describe();

  Open();
  EXPECT_EQ(ReadFile(stateFile()), bytes);
  EXPECT_EQ(read("state").Version, old.Version);
  std::vector<std::string> left = strays(base::Dir(stateFile()), "state.json");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".state-") && left[0].ends_with(".tmp") && left[0].size() == 35) << left[0];
  // The stray is in nobody's way.
  write("state", 1, R"({"kept":"again"})", old.Version);
}

}  // namespace
}  // namespace zar::app
