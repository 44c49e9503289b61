// The re-verification of a stored archive: a sound package against its own digest, and
// each way a stored archive stops being the installed package (another digest, a
// damaged container, changed member bytes, a forbidden guest import), with the
// temporary extraction gone afterwards every time.
#include <gtest/gtest.h>

#include <string>

#include "../support/env.h"
#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "lifecycle_fixture.h"
#include "plugincontract/archive/archive.h"
#include "plugins/lifecycle/reverify.h"

namespace zar::plugins::lifecycle_reverify_test {
namespace {

using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_fixture::GuestModule;
using zar::testing::MinimalPluginPackage;
using zar::testing::PluginPackage;
using zar::testing::TempDir;

std::string digestOf(const PluginPackage& p) { return plugincontract::InventoryContentDigest(p.Inventory()); }

// Runs the check with the system's temporary folder pointed into the test's own, so
// what the check leaves behind can be counted.
struct Reverify {
  TempDir dir;
  TempDir tmp;
  zar::testing::ScopedEnv tmpdir{"TMPDIR", tmp.Path()};

  Status run(const std::string& zip, std::string_view digest) {
    const std::string path = dir.Path() + "/stored.vizediraz";
    dir.Write("stored.vizediraz", zip);
    return inspectInstalledArchive(path, digest);
  }
  size_t leftovers() const {
    auto names = base::ReadDirNames(tmp.Path());
    return names ? names->size() : 0;
  }
};

TEST(Reverify, AcceptsThePackageOfItsOwnDigest) {
  Reverify r;
  PluginPackage p = MinimalPluginPackage(GuestModule("package.wasm"));
  Status st = r.run(p.Zip(), digestOf(p));
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(r.leftovers(), 0u);
}

TEST(Reverify, RefusesAnArchiveThatIsNoLongerTheInstalledPackage) {
  PluginPackage sound = MinimalPluginPackage(GuestModule("package.wasm"));

  {
    Reverify r;
    PluginPackage other = sound;
    other.Set("LICENSE", "Other licence\n");
    ExpectIssue(r.run(other.Zip(), digestOf(sound)), "plugin.digest_stale",
                "installed inventory digest does not match request");
    EXPECT_EQ(r.leftovers(), 0u);
  }
  {
    Reverify r;
    ExpectCode(r.run("PK not a zip at all", digestOf(sound)), "plugin.bad_archive");
  }
  {
    // The inventory still describes the installed bytes; one member changed since.
    Reverify r;
    PluginPackage tampered = sound;
    tampered.InventoryOverride = sound.InventoryJSON();
    tampered.Set("LICENSE", "MIT License, edited\n");
    ExpectCode(r.run(tampered.Zip(), digestOf(sound)), "plugin.member_tampered");
    EXPECT_EQ(r.leftovers(), 0u);
  }
  {
    Reverify r;
    PluginPackage wasi = MinimalPluginPackage(GuestModule("wasi.wasm"));
    ExpectCode(r.run(wasi.Zip(), digestOf(wasi)), "plugin.wasm_import_invalid");
    EXPECT_EQ(r.leftovers(), 0u);
  }
}

}  // namespace
}  // namespace zar::plugins::lifecycle_reverify_test
