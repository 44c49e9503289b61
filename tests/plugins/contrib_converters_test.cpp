// Plugin converters: the hop index over real releases (grants, their scopes and digests,
// pairs the engine serves itself, two plugins declaring one pair), conversions run by
// the fileops guest in real `zar plugin-worker` children, the checks of what the guest
// committed, and a converter call waiting for a busy worker.
#include "plugins/contrib/converters.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "plugins/contrib/virtual_volumes.h"
#include "fileops_fixture.h"

namespace zar::plugins::contrib {
namespace {

using fileopstest::Extensions;
using fileopstest::FileOpsProject;
using runtimetest::ExpectIssue;
using zar::testing::Bg;

std::string Converter(std::string_view id, std::string_view entrypoint, std::string_view from, std::string_view to) {
  return "\n[[contributions.converters]]\nid = \"" + std::string(id) + "\"\nentrypoint = \"" +
         std::string(entrypoint) + "\"\nsource_format = \"" + std::string(from) + "\"\ndestination_format = \"" +
         std::string(to) + "\"\n";
}

// Read and output grants over these extensions.
std::vector<fileopstest::OpsGrant> ConverterGrants(std::vector<std::string> read, std::vector<std::string> output) {
  return {{"project.files.read-selected", Extensions(std::move(read))},
          {"project.files.create-output", Extensions(std::move(output))}};
}

std::vector<std::string> Ids(const std::vector<ConverterContribution>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.PluginID + ":" + c.ContributionID);
  return out;
}

TEST(PluginConverters, ExtensionsCoverFormatsByTableOrName) {
  EXPECT_EQ(normalizeExtension("  JPG "), ".jpg");
  EXPECT_EQ(normalizeExtension(""), "");
  EXPECT_TRUE(extensionCoversConverterFormat(".jpg", "jpeg"));
  EXPECT_TRUE(extensionCoversConverterFormat("TXT", "txt"));
  EXPECT_FALSE(extensionCoversConverterFormat(".jpg", "png"));
  EXPECT_FALSE(extensionCoversConverterFormat("", "txt"));
  EXPECT_TRUE(firstPartyHopCovers("png", "jpeg"));
  EXPECT_TRUE(firstPartyHopCovers(".PNG", "jpg"));  // ids read as extensions
  EXPECT_FALSE(firstPartyHopCovers("txt", "rev"));
}

TEST(PluginConverters, IndexListsAndResolvesOnlyPluginOnlyGrantedPairs) {
  FileOpsProject p;
  p.AddOps("demo.conv",
           Converter("rev", "echo", "txt", "rev") + Converter("raster", "echo", "png", "jpeg") +
               Converter("csv", "echo", "txt", "csv") + Converter("md", "echo", "md", "rev"),
           ConverterGrants({".TXT", ".png", ".md"}, {".rev", ".jpg"}));
  p.Open();
  Host* h = p.host.get();

  auto txt = ConverterContributionsForSource(h, "@home/notes/a.txt");
  ASSERT_TRUE(txt) << txt.error().Message();
  EXPECT_EQ(Ids(*txt), std::vector<std::string>{"demo.conv:rev"});  // csv lacks an output extension
  EXPECT_EQ((*txt)[0].SourceExtension, ".txt");
  EXPECT_EQ((*txt)[0].DestinationExtension, ".rev");
  EXPECT_EQ((*txt)[0].Title, "rev");
  auto png = ConverterContributionsForSource(h, "@home/a.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->empty());  // the engine converts png to jpeg itself
  auto none = ConverterContributionsForSource(h, "@home/README");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto hop = ResolvePluginConverterHop(h, "@home/a.TXT", "@home/b.rev");
  ASSERT_TRUE(hop) << hop.error().Message();
  EXPECT_EQ(hop->ContributionID, "rev");
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"@home/a.png", "@home/b.jpg"}, {"@home/a", "@home/b.rev"}, {"@home/a.txt", "@home/b"},
           {"@home/a.txt", "@home/b.csv"}}) {
    SCOPED_TRACE(from + " -> " + to);
    ExpectIssue(ResolvePluginConverterHop(h, from, to), "plugin.not_found", "no plugin converter hop for route");
  }
  ExpectIssue(ResolvePluginConverterHop(nullptr, "a.txt", "b.rev"), "plugin.not_found", "plugins not loaded");

  // Grants recorded for an earlier release give no hops, the manifest unchanged.
  p.project.Entry("demo.conv").Grants->ContentDigest = "sha256:" + std::string(64, '0');
  p.project.Save();
  auto stale = ConverterContributionsForSource(h, "@home/notes/a.txt");
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
}

TEST(PluginConverters, APairTwoPluginsDeclareFailsAloneWithTheConflict) {
  FileOpsProject p;
  p.AddOps("demo.a", Converter("rev", "echo", "txt", "rev") + Converter("md", "echo", "md", "rev"),
           ConverterGrants({".txt", ".md"}, {".rev"}));
  p.AddOps("demo.b", Converter("rev", "echo", "txt", "rev") + Converter("raster", "echo", "png", "jpeg"),
           ConverterGrants({".txt", ".png"}, {".rev", ".jpg"}));
  p.AddOps("demo.c", Converter("raster", "echo", "png", "jpeg"), ConverterGrants({".png"}, {".jpg"}));
  p.Open();
  Host* h = p.host.get();
  ExpectIssue(ResolvePluginConverterHop(h, "@home/a.txt", "@home/b.rev"), "plugin.conflict",
              "conflicting converter hop txt -> rev (plugins demo.a and demo.b)");
  ExpectIssue(ConverterContributionsForSource(h, "@home/a.txt"), "plugin.conflict",
              "conflicting converter hop txt -> rev (plugins demo.a and demo.b)");
  // A pair the engine serves still conflicts between plugins.
  ExpectIssue(ConverterContributionsForSource(h, "@home/a.png"), "plugin.conflict",
              "conflicting converter hop png -> jpeg (plugins demo.b and demo.c)");
  auto md = ResolvePluginConverterHop(h, "@home/a.md", "@home/b.rev");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->PluginID, "demo.a");
  auto list = ConverterContributionsForSource(h, "@home/a.md");
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), std::vector<std::string>{"demo.a:md"});
}

TEST(PluginConverters, CallsCarryTheContentPrefixAndReturnTheCommittedBlob) {
  FileOpsProject p;
  const std::string exact(8388608, 'e');
  // Media files, which the engine reads in windows of up to 32 MiB.
  p.Write("exact.wav", exact);
  p.Write("over.wav", exact + "o");
  p.Write("empty.txt", "");
  p.Write("small.txt", "hello");
  p.Write("small.md", "hello");
  p.AddOps("demo.conv",
           Converter("rev", "echo", "txt", "rev") + Converter("md", "echo", "md", "rev") +
               Converter("empty", "empty", "txt", "e1") + Converter("h0", "handle0", "txt", "e2") +
               Converter("hx", "handlex", "txt", "e3") + Converter("size", "size", "wav", "e4"),
           ConverterGrants({".txt", ".md", ".wav"}, {".rev", ".e1", ".e2", ".e3", ".e4"}));
  p.Open();
  Host* h = p.host.get();
  auto hop = ResolvePluginConverterHop(h, "@home/a.txt", "@home/b.rev");
  auto size = ResolvePluginConverterHop(h, "@home/a.wav", "@home/b.e4");
  ASSERT_TRUE(hop && size);

  // Large sources are measured, not echoed: output blobs travel in a frame header.
  struct Case {
    const ConverterContribution& hop;
    std::string file, bytes, note;
  };
  for (const Case& c : std::vector<Case>{{*hop, "@home/small.txt", "hello", "whole"},
                                         {*size, "@home/exact.wav", "8388608", "whole"},
                                         {*size, "@home/over.wav", "8388608", "truncated"},
                                         {*hop, "@home/empty.txt", "nocontent", "nocontent"}}) {
    SCOPED_TRACE(c.file);
    auto out = InvokeConverterOutput(h, Bg(), c.hop, p.Record(c.file));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Bytes, c.bytes);
    EXPECT_EQ(out->Note, c.note);
    EXPECT_TRUE(out->Lossy);
    EXPECT_EQ(out->MediaType, "text/plain");
  }

  ExpectIssue(InvokeConverterOutput(h, Bg(), *hop, p.Record("@home/small.md")), "plugin.invalid_input",
              "file extension does not match converter source hop");
  ExpectIssue(InvokeConverterOutput(nullptr, Bg(), *hop, p.Record("@home/small.txt")), "plugin.not_found",
              "plugins not loaded");
  for (auto [to, detail] : std::vector<std::pair<std::string, std::string>>{
           {"@home/b.e1", "converter output blob payload is missing"},
           {"@home/b.e2", "converter output blob handle is invalid"},
           {"@home/b.e3", "converter output blob handle is invalid"}}) {
    SCOPED_TRACE(to);
    auto bad = ResolvePluginConverterHop(h, "@home/a.txt", to);
    ASSERT_TRUE(bad) << bad.error().Message();
    ExpectIssue(InvokeConverterOutput(h, Bg(), *bad, p.Record("@home/small.txt")), "plugin.invalid_input", detail);
  }

  // Without the read grant the hop is gone and a call with it is refused.
  p.SetGrants("demo.conv", {{"project.files.create-output", Extensions({".rev"})}});
  ExpectIssue(ResolvePluginConverterHop(h, "@home/a.txt", "@home/b.rev"), "plugin.not_found",
              "no plugin converter hop for route");
  ExpectIssue(InvokeConverterOutput(h, Bg(), *hop, p.Record("@home/small.txt")), "plugin.capability_denied",
              "project.files.read-selected is not granted");
}

TEST(PluginConverters, ResultChecksNameTheirFault) {
  const std::string ok_output =
      R"({"schema":"zar.plugin.converter-result/v1","output":{"blob":"output","bytes":3}})";
  auto result = [&](std::string output, std::string blobs) {
    return R"({"schema":"zar.plugin.result/v1","output":)" + output + R"(,"blobs":)" + blobs + "}";
  };
  plugincontract::Blobs blobs{{7, "abc"}};
  struct Case {
    std::string result, code, detail;
  };
  for (const Case& c : std::vector<Case>{
           {"[1]", "plugin.invalid_input", "guest result is not JSON"},
           {R"({"schema":"other","output":{}})", "plugin.invalid_input",
            "guest result schema must be zar.plugin.result/v1"},
           {R"({"schema":"zar.plugin.result/v1"})", "plugin.invalid_input", "guest result missing output"},
           {result(ok_output, R"([{"name":"other","handle":"7"}])"), "plugin.invalid_input",
            "converter result missing committed output blob"},
           {result(ok_output, R"([{"name":"output","handle":"8"}])"), "plugin.invalid_input",
            "converter output blob payload is missing"},
           {result(R"({"output":{"blob":"output","bytes":4}})", R"([{"name":"output","handle":"7"}])"),
            "plugin.invalid_input", "converter output bytes do not match blob size"}}) {
    SCOPED_TRACE(c.result);
    ExpectIssue(extractConverterOutputBytes(c.result, blobs), c.code, c.detail);
  }
  auto out = extractConverterOutputBytes(result(ok_output, R"([{"name":"output","handle":7}])"), blobs);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Bytes, "abc");
  EXPECT_FALSE(out->Lossy);
  EXPECT_EQ(out->Note, "");
  EXPECT_EQ(out->MediaType, "");
  // A schema violation is the validator's own error.
  EXPECT_FALSE(extractConverterOutputBytes(
      result(R"({"output":{"blob":"output","bytes":3},"extra":1})", R"([{"name":"output","handle":"7"}])"), blobs));
}

TEST(PluginConverters, ABusyWorkerMakesAConversionWaitAndAListingRefuse) {
  FileOpsProject p;
  p.Write("small.txt", "hello");
  p.AddOps("demo.conv",
           Converter("hold", "hold", "txt", "rev") + Converter("echo", "echo", "txt", "e1") +
               "\n[[contributions.virtual_volumes]]\nid = \"default\"\nlist_entrypoint = \"list\"\n"
               "read_entrypoint = \"read\"\nextensions = [\".zip\"]\n",
           ConverterGrants({".txt"}, {".rev", ".e1"}));
  p.Open();
  Host* h = p.host.get();
  auto hold = ResolvePluginConverterHop(h, "@home/a.txt", "@home/b.rev");
  auto echo = ResolvePluginConverterHop(h, "@home/a.txt", "@home/b.e1");
  auto volume = ResolveVirtualVolumeContribution(h, "demo.conv");
  ASSERT_TRUE(hold && echo && volume);
  files::Record small = p.Record("@home/small.txt");

  auto held = std::async(std::launch::async, [&] { return InvokeConverterOutput(h, Bg(), *hold, small); });
  ASSERT_TRUE(p.holds->WaitInside(1));
  virtualvolume::ListRequest list{"plugin:demo.conv", "vol", "@home/src", "@home/src/a.zip", "", {}};
  ExpectIssue(PluginListVirtualVolume(h, Bg(), *volume, list), "plugin.limit_exceeded",
              "worker already has an active invoke");
  virtualvolume::ReadRequest read{"plugin:demo.conv", "vol", "@home/src", "@home/src/a.zip", "a.txt"};
  ExpectIssue(PluginReadVirtualVolume(h, Bg(), *volume, read), "plugin.limit_exceeded",
              "worker already has an active invoke");
  // The conversion waits for the worker until its context ends.
  auto waited = base::WithTimeout(Bg(), std::chrono::milliseconds(300));
  auto late = InvokeConverterOutput(h, waited.ctx, *echo, small);
  ExpectIssue(late, "plugin.timeout", "invoke deadline exceeded");
  EXPECT_TRUE(waited.ctx.Done());

  p.holds->Release();
  auto first = held.get();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Bytes, "hello");
  auto after = InvokeConverterOutput(h, Bg(), *echo, small);
  ASSERT_TRUE(after) << after.error().Message();
}

// The plugin-worker children of this process.
std::vector<pid_t> OwnWorkers() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = zar::testing::ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    long ppid = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid) != 1) continue;
    if (ppid != ::getpid()) continue;
    if (zar::testing::ReadFile(e.path().string() + "/cmdline").find("plugin-worker") == std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A conversion waiting for the release's worker, which dies under the call it waited
// for, starts a new worker and runs; only the call that was running is lost.
TEST(PluginConverters, AConversionWhoseWorkerDiedStartsANewOne) {
  FileOpsProject p;
  p.Write("small.txt", "hello");
  p.AddOps("demo.conv", Converter("hold", "hold", "txt", "rev") + Converter("echo", "echo", "txt", "e1"),
           ConverterGrants({".txt"}, {".rev", ".e1"}));
  p.Open();
  Host* h = p.host.get();
  auto hold = ResolvePluginConverterHop(h, "@home/a.txt", "@home/b.rev");
  auto echo = ResolvePluginConverterHop(h, "@home/a.txt", "@home/b.e1");
  ASSERT_TRUE(hold && echo);
  files::Record small = p.Record("@home/small.txt");

  auto held = std::async(std::launch::async, [&] { return InvokeConverterOutput(h, Bg(), *hold, small); });
  ASSERT_TRUE(p.holds->WaitInside(1));
  auto waiting = std::async(std::launch::async, [&] { return InvokeConverterOutput(h, Bg(), *echo, small); });
  const std::vector<pid_t> workers = OwnWorkers();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  p.holds->Release();

  auto lost = held.get();
  ASSERT_FALSE(lost);
  auto converted = waiting.get();
  ASSERT_TRUE(converted) << converted.error().Message();
  EXPECT_EQ(converted->Bytes, "hello");
}

}  // namespace
}  // namespace zar::plugins::contrib
