// The executable command of the built binary over a Debian program that the
// section-table fixture plugin claims by its magic, run in real `zar plugin-worker`
// children: status lists the plugin provider, inspect prints the sections' record, and
// extract writes a section into the project that equals what objcopy writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../plugins/runtime_fixture.h"
#include "../support/shell.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "executable/manifest.h"
#include "plugin_run.h"

namespace zar::e2e {
namespace {

using plugins::runtimetest::RuntimeProject;
using zar::testing::ShellOutput;

PluginRan RunExecutable(const RuntimeProject& p, std::vector<std::string> args) {
  args.insert(args.begin(), "executable");
  return RunZar(p, std::move(args));
}

TEST(ExecutableCli, PluginProgramInspectedAndExtracted) {
  RuntimeProject p;
  p.Add("demo.cli", plugins::runtimetest::Guest("sections"), [](zar::testing::PluginPackage& pkg) {
    pkg.Manifest +=
        "\n[[contributions.executable]]\nid = \"sections\"\ntitle = \"Section tables\"\n"
        "accept = { extensions = [\".dll\"], media_types = [\"application/octet-stream\"] }\n"
        "signatures = [{ offset = 0, magic = \"\\u007fELF\" }]\n"
        "inspect_entrypoint = \"secinspect\"\nextract_entrypoint = \"secextract\"\n"
        "runtime_profile = \"opaque-wasm\"\nmax_source_bytes = 33554432\n"
        "\n[[requests]]\ncapability = \"project.files.read-selected\"\n";
  });
  p.Entry("demo.cli").Grants->Grants = {{"project.files.read-selected", {}}};
  p.Save();
  auto program = base::ReadFileLimited("/usr/bin/true", 16 << 20);
  ASSERT_TRUE(program);
  p.dir.Write("bin/true", *program);
  const std::string abs = p.dir.Path("bin/true");
  // The contribution's accept rule reads the program's indexed media type.
  ASSERT_EQ(RunZar(p, {"scan"}).code, 0);

  PluginRan status = RunExecutable(p, {"--json", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  executable::Status caps;
  ASSERT_TRUE(json::Decode(status.out, caps)) << status.out;
  ASSERT_EQ(caps.Providers.size(), 1u);
  EXPECT_EQ(caps.Providers[0].ID, "plugin:demo.cli:sections");
  EXPECT_EQ(RunExecutable(p, {"status"}).out,
            "executionEnabled: true\nautomaticPosters: false\nproviders: plugin:demo.cli:sections\n");

  PluginRan inspect = RunExecutable(p, {"inspect", "bin/true"});
  ASSERT_EQ(inspect.code, 0) << inspect.err;
  const std::string sha = ShellOutput("sha256sum '" + abs + "' | cut -c1-64 | tr -d '\\n'");
  EXPECT_EQ(inspect.out.substr(0, inspect.out.find("entries:")),
            "zar.executable-preview.v1  plugin:demo.cli:sections  bin/true\nsource " + sha + "\n");
  EXPECT_NE(inspect.out.find("\n  .text  .text\n"), std::string::npos) << inspect.out;

  for (const char* section : {".text", ".rodata"}) {
    SCOPED_TRACE(section);
    const std::string dest = std::string("out/") + (section + 1) + ".bin";
    PluginRan ex = RunExecutable(p, {"extract", "bin/true", "--entry", section, "--as", "raw", "--out", dest});
    ASSERT_EQ(ex.code, 0) << ex.err;
    EXPECT_EQ(ex.out, dest + "\n");
    ShellOutput("objcopy -O binary --only-section=" + std::string(section) + " '" + abs + "' '" +
                p.dir.Path("want.bin") + "'");
    EXPECT_EQ(ShellOutput("cmp '" + p.dir.Path("want.bin") + "' '" + p.dir.Path(dest) + "' && echo same"), "same\n");
    PluginRan again = RunExecutable(p, {"extract", "bin/true", "--entry", section, "--as", "raw", "--out", dest});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "zar: file exists: " + dest + "\n");
  }
}

}  // namespace
}  // namespace zar::e2e
