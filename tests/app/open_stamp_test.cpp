// The open stamp that lets an engine for the project information leave the plugin host
// and the document types out: every input of those parts that changes after the stamp,
// within the same second and with its size and modification time kept where a file is
// edited, makes the next such engine open whole and do, fail and change what a whole
// engine does; and a stamp names the program, its included sets and the configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "../support/file_facts.h"
#include "../support/tempdir.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/openstamp/open_stamp.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "config/config.h"
#include "plugins/host/registry.h"
#include "plugins/state/commit_journal.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::AfterFsClockTicks;
using zar::testing::EditKeepingSizeAndTime;

constexpr std::string_view kGoodSchema = "[field.title]\nkind = \"string\"\n";
constexpr std::string_view kBadSchema = "[field.title]\nkind = \"colour\"\n";

struct Opened {
  bool whole = false;
  std::string err;  // the open's failure
};

TEST_F(ProjectTest, TheStampHoldsOnlyWhileTheLeftOutPartsInputsAreAsRecorded) {
  const std::string schema = base::Join(root_, "_zar/types/note/schema.toml");
  WriteFile(schema, kGoodSchema);
  auto open = [&] {
    EngineOptions opts;
    opts.ForReading = true;
    opts.InfoOnly = true;
    auto e = Engine::Open(root_, opts);
    if (!e) return Opened{true, e.error().Message()};
    Opened o{(*e)->core().pluginHostLoaded(), ""};
    EXPECT_TRUE((*e)->Close().has_value());
    return o;
  };
  const std::string cache = base::Join(root_, ".zevarizov/cache/types/note.json");
  const std::string journal = plugins::state::stateCommitJournalPath(root_, "demo.removed").value();
  auto registry = [&] { return plugins::loadRegistry(root_).value(); };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void(const Opened&)> check;  // of the engine opened after the change
  } cases[] = {
      {"a type file edited in place", [&] { EditKeepingSizeAndTime(schema, kBadSchema); },
       [&](const Opened& o) {
         EXPECT_EQ(o.err, "doctypes note: unknown field kind \"colour\"");
         WriteFile(schema, kGoodSchema);
       }},
      {"the registry replaced",
       [&] {
         plugins::RegistryFile reg = plugins::EmptyRegistry();
         plugins::RegistryPlugin ghost;
         ghost.ID = "demo.ghost";
         reg.Plugins.push_back(ghost);
         ASSERT_TRUE(plugins::saveRegistry(root_, reg).has_value());
       },
       [&](const Opened& o) {
         EXPECT_EQ(o.err, "");
         EXPECT_TRUE(registry().Plugins.empty()) << "the release-less identity is pruned";
       }},
      {"a state journal left",
       [&] {
         plugins::state::StateCommitJournal j;
         j.PluginID = "demo.removed";
         j.StateSchema = plugins::RegistryStateSchema{"1.0.0", "", ""};
         ASSERT_TRUE(plugins::state::writeStateCommitJournal(root_, j).has_value());
       },
       [&](const Opened& o) {
         EXPECT_EQ(o.err, "");
         EXPECT_FALSE(base::Exists(journal)) << "the journal is finished";
       }},
      {"the typed view cache filled", [&] { WriteFile(cache, "{}"); },
       [&](const Opened& o) {
         EXPECT_EQ(o.err, "");
         EXPECT_FALSE(base::Exists(cache)) << "the view cache is purged";
       }},
      {"a package stored in the plugin folder", [&] { WriteFile(base::Join(root_, "_zar/plugins/a.vizediraz"), "x"); },
       [&](const Opened& o) {
         EXPECT_EQ(o.err, "");
         std::filesystem::remove_all(base::Join(root_, "_zar/plugins"));
       }},
      {"the configuration changed by the environment", [&] { setenv("ZAR_FEATURES_PLUGINS", "false", 1); },
       [&](const Opened& o) {
         EXPECT_EQ(o.err, "");
         unsetenv("ZAR_FEATURES_PLUGINS");
       }},
  };
  for (const Case& c : cases) {
    // Once every change before lies back far enough, a whole open stamps the project and
    // the next one leaves the parts out.
    AfterFsClockTicks();
    ASSERT_EQ(open().err, "") << c.name;
    ASSERT_FALSE(open().whole) << "stamped before " << c.name;
    c.change();
    Opened after = open();
    EXPECT_TRUE(after.whole) << c.name;
    c.check(after);
  }
}

// The stamp of one program, with a folder beside it standing for an included set.
class StampOfAProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")).has_value());
    dir_.Write("bin/zar", "program");
    dir_.Write("bin/extensions/set.json", "{}");
    dir_.Write("bin/extensions/demo/index.js", "one");
  }
  OpenInputs inputs(const OpenStamp::Program& p) const {
    OpenInputs in(p.Executable);
    in.Read(dir_.Path("bin/extensions"));
    return in;
  }
  void stamp(const OpenStamp::Program& p) {
    AfterFsClockTicks();
    OpenStamp s(root_, cfg_, p);
    s.TakeBefore(inputs(p));
    s.Record(inputs(p));
  }
  bool holds(const OpenStamp::Program& p, const config::Config& cfg) const { return OpenStamp(root_, cfg, p).Holds(); }
  bool holds(const OpenStamp::Program& p) const { return holds(p, cfg_); }

  zar::testing::TempDir dir_;
  std::string root_ = dir_.Path("project");
  config::Config cfg_ = config::Defaults();
  OpenStamp::Program program_{"0123abcd", dir_.Path("bin/zar")};
};

TEST_F(StampOfAProgram, NamesTheBuildTheProgramFileItsSetAndTheConfiguration) {
  EXPECT_FALSE(holds(program_)) << "no stamp yet";
  stamp(program_);
  EXPECT_TRUE(holds(program_));
  EXPECT_FALSE(holds({"4567ef01", program_.Executable})) << "another build";
  EXPECT_FALSE(holds({"", program_.Executable})) << "a program without a build id";
  config::Config other = cfg_;
  other.Features.Plugins = !other.Features.Plugins;
  EXPECT_FALSE(holds(program_, other)) << "another configuration";

  EditKeepingSizeAndTime(program_.Executable, "PROGRAM");
  EXPECT_FALSE(holds(program_)) << "the program written again";
  stamp(program_);
  ASSERT_TRUE(holds(program_));
  EditKeepingSizeAndTime(dir_.Path("bin/extensions/demo/index.js"), "two");
  EXPECT_FALSE(holds(program_)) << "a file of the set edited in place";
  stamp(program_);
  ASSERT_TRUE(holds(program_));
  dir_.Write("bin/extensions/demo/more.js", "");
  EXPECT_FALSE(holds(program_)) << "a file added to the set";
}

// A place the open empties keeps any stamp from being written while it holds something,
// and a whole open that changed an input before its close writes none either.
TEST_F(StampOfAProgram, IsWrittenOnlyOverInputsTheOpenLeftAsTheyWere) {
  OpenInputs in = inputs(program_);
  in.Emptied(dir_.Path("cache"));
  dir_.Write("cache/left", "x");
  AfterFsClockTicks();
  OpenStamp full(root_, cfg_, program_);
  full.TakeBefore(in);
  full.Record(in);
  EXPECT_FALSE(holds(program_)) << "the emptied place holds something";

  std::filesystem::remove_all(dir_.Path("cache"));
  AfterFsClockTicks();
  OpenStamp changed(root_, cfg_, program_);
  changed.TakeBefore(in);
  dir_.Write("bin/extensions/demo/index.js", "new");
  AfterFsClockTicks();
  changed.Record(in);
  EXPECT_FALSE(holds(program_)) << "an input changed between open and close";

  // Where the file system stamps changes by the clock's tick alone (no finer time for a
  // file looked at since), a file written, looked at and edited again within one tick
  // shows the facts it had when first looked at; the stamp must not take them as settled.
  const std::string file = dir_.Path("bin/extensions/demo/index.js");
  dir_.Write("bin/extensions/demo/index.js", "old");
  OpenStamp raced(root_, cfg_, program_);
  raced.TakeBefore(in);
  EditKeepingSizeAndTime(file, "bad");
  AfterFsClockTicks();
  raced.Record(in);
  EXPECT_FALSE(holds(program_)) << "an input edited in the tick its facts were first taken";
}

}  // namespace
}  // namespace zar::app
