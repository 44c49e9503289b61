// The plugin command in process: the shared option parse, every word check before any
// project lookup, the feature gate, problem documents on both streams, and the package
// resolution of `plugin dev` with its build script. Guests and workers are exercised by
// the end-to-end suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/scripted_http.h"
#include "base/hash.h"
#include "base/json.h"
#include "cli/commands/plugin.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;
using testing::WriteFile;
using Words = std::vector<std::string>;

const std::string kLongUsage =
    "zar: usage: zar plugin list|catalog|rollout|stage|drop-stage|install|dev|inspect|status|approve|grant|enable|disable|update|"
    "rollback|quarantine|remove|purge-state|migrate-state|rebuild-inspector|run|job|capability|static-player\n";
const std::string kSubmitUsage =
    "zar: usage: zar plugin job submit --plugin ID --digest SHA256 --kind KIND --path PATH --units N [--sha256 HEX] "
    "[--idempotency-key KEY] [--unit-delay-ms MS] [--json]\n";
const std::string kLookupUsage = "zar: usage: zar plugin capability lookup --slot SLOT --path PATH [--json]\n";
const std::string kPlayerUsage = "zar: usage: zar plugin static-player inspect ID [--digest SHA256] [--json]\n";

TEST(PluginArgs, SharedAndDelegatedParse) {
  auto digest = parsePluginArgs(Words{"approve", "ID", "--digest", "--json"});
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(digest->digest, "--json");
  EXPECT_FALSE(digest->json);
  EXPECT_EQ(digest->args, (Words{"approve", "ID"}));

  auto dashed = parsePluginArgs(Words{"--verbose", "status", "--", "-x", "--json"});
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->args, (Words{"status", "-x", "--json"}));
  EXPECT_TRUE(dashed->verbose);
  EXPECT_FALSE(dashed->json);

  auto joined = parsePluginArgs(Words{"--note=", "--note", "x", "--note", "y", "--path", "a", "--path=b=c",
                                      "rebuild-inspector", "--digest=--d"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->note, "y");
  EXPECT_EQ(joined->paths, (Words{"a", "b=c"}));
  EXPECT_EQ(joined->digest, "--d");
  auto empty_note = parsePluginArgs(Words{"approve", "ID", "--note="});
  ASSERT_TRUE(empty_note);
  EXPECT_EQ(empty_note->note, "");

  // job and capability read only --json, --verbose and "--" before their word.
  auto job = parsePluginArgs(Words{"--verbose", "--json", "job", "list", "--json", "--plugin"});
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->json);
  EXPECT_EQ(job->args, (Words{"job", "list", "--json", "--plugin"}));
  auto after = parsePluginArgs(Words{"capability", "lookup", "--json"});
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->json);
  auto ended = parsePluginArgs(Words{"--json", "--", "-x", "job"});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->args, (Words{"-x", "job"}));
  // The first word without a dash is "D": the general parse takes it as the digest.
  auto general = parsePluginArgs(Words{"--digest", "D", "job", "list"});
  ASSERT_TRUE(general);
  EXPECT_EQ(general->digest, "D");
  EXPECT_EQ(general->args, (Words{"job", "list"}));
  auto empty_word = parsePluginArgs(Words{"", "job"});
  ASSERT_TRUE(empty_word);
  EXPECT_EQ(empty_word->args, (Words{"", "job"}));

  struct Bad {
    Words words;
    std::string message;
  } bad[] = {
      {{"--json=true", "list"}, "unknown flag --json=true"},
      {{"approve", "ID", "--note"}, "flag --note needs a value"},
      {{"-"}, "unknown flag -"},
      {{"list", "--Json"}, "unknown flag --Json"},
      {{"--digest=D", "job", "list"}, "unknown flag --digest=D"},
      {{"--json", "--note=n", "capability"}, "unknown flag --note=n"},
  };
  for (const Bad& b : bad) {
    auto r = parsePluginArgs(b.words);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

TEST(PluginArgs, JobSubmitAndWatchWords) {
  jobSubmitFlags f = parseJobSubmitFlags(Words{"--plugin", "a", "x", "--plugin", "b", "--units", "x", "--kind",
                                               "--path", "--unit-delay-ms", "25", "--sha256"});
  EXPECT_EQ(f.plugin, "b");
  EXPECT_EQ(f.units, 0);
  EXPECT_EQ(f.kind, "--path");  // a value word is taken whatever it looks like
  EXPECT_EQ(f.path, "");
  EXPECT_EQ(f.unitDelayMs, 25);
  EXPECT_EQ(f.sha256, "");  // the option in last place is ignored
  EXPECT_EQ(parseJobSubmitFlags(Words{"--units", "3"}).units, 3);
  EXPECT_EQ(parseJobSubmitFlags(Words{"--units", "3.5"}).units, 0);
  using std::chrono::milliseconds;
  EXPECT_EQ(watchPollInterval(Words{"J"}), milliseconds(100));
  EXPECT_EQ(watchPollInterval(Words{"J", "--poll-ms", "0"}), milliseconds(100));
  EXPECT_EQ(watchPollInterval(Words{"J", "--poll-ms", "-5"}), milliseconds(100));
  EXPECT_EQ(watchPollInterval(Words{"J", "--poll-ms", "250", "--poll-ms", "x"}), milliseconds(250));
  EXPECT_EQ(watchPollInterval(Words{"J", "--poll-ms"}), milliseconds(100));
  // The job id is the first word, whatever it looks like.
  EXPECT_EQ(watchPollInterval(Words{"--poll-ms", "7"}), milliseconds(100));
}

TEST(PluginArgs, GrantsFromFlags) {
  auto none = pluginGrantsFromFlags("plugin.log", "  ");
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].Capability, "plugin.log");
  EXPECT_TRUE((*none)[0].Scope.empty());
  auto scoped = pluginGrantsFromFlags("http.client", R"({"hosts":["a.example"]})");
  ASSERT_TRUE(scoped);
  EXPECT_EQ((*scoped)[0].Scope.count("hosts"), 1u);
  for (std::string_view bad : {"[1]", "{", "3"}) {
    auto r = pluginGrantsFromFlags("plugin.log", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind("invalid --scope JSON: ", 0), 0u) << r.error().Message();
  }
}

TEST(PluginWords, CheckedBeforeAnyProjectLookup) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  WriteFile(dir.Path("notes.txt"), "text\n");
  struct Case {
    Words words;
    int code;
    std::string err;
  } cases[] = {
      {{"plugin"}, 2, kLongUsage},
      {{"plugin", "--json"}, 2, kLongUsage},
      {{"plugin", "frobnicate"}, 2, "zar: unknown plugin command \"frobnicate\"\n"},
      {{"plugin", "--", "-x"}, 2, "zar: unknown plugin command \"-x\"\n"},
      {{"plugin", "--json=true", "list"}, 2, "zar: unknown flag --json=true\n"},
      {{"plugin", "approve", "ID", "--note"}, 2, "zar: flag --note needs a value\n"},
      {{"plugin", "list", "extra"}, 2, "zar: usage: zar plugin list [--json]\n"},
      {{"plugin", "approve", "ID"}, 2, "zar: usage: zar plugin approve ID --digest SHA256 [--note TEXT] [--json]\n"},
      {{"plugin", "approve", "ID", "--digest="},
       2,
       "zar: usage: zar plugin approve ID --digest SHA256 [--note TEXT] [--json]\n"},
      {{"plugin", "remove", "ID", "--digest", "d"},
       2,
       "zar: usage: zar plugin remove ID [--digest SHA256] --confirm [--json]\n"},
      {{"plugin", "quarantine", "ID", "--digest", "d"},
       2,
       "zar: usage: zar plugin quarantine ID --digest SHA256 --reason TEXT [--json]\n"},
      {{"plugin", "run", "ID", "A", "a", "b"}, 2, "zar: usage: zar plugin run ID ACTION [input]\n"},
      {{"plugin", "install"}, 2, "zar: usage: zar plugin install PATH|URL [--json]\n"},
      {{"plugin", "drop-stage"}, 2, "zar: usage: zar plugin drop-stage TOKEN\n"},
      {{"plugin", "job"}, 2, "zar: usage: zar plugin job submit|list|status|watch|cancel\n"},
      {{"plugin", "job", "start"}, 2, "zar: unknown plugin job command \"start\"\n"},
      {{"plugin", "job", "submit", "--plugin", "P", "--kind", "noop", "--path", "a.txt", "--units", "0"}, 2,
       kSubmitUsage},
      {{"plugin", "job", "submit", "--plugin", "P", "--kind", "noop", "--path", "a.txt", "--units", "x"}, 2,
       kSubmitUsage},
      {{"plugin", "job", "submit", "--plugin", "P", "--kind", "noop", "--path", "a.txt", "--units"}, 2,
       kSubmitUsage},
      {{"plugin", "job", "status", "J", "--json"}, 2, "zar: usage: zar plugin job status JOB_ID [--json]\n"},
      {{"plugin", "job", "watch"}, 2, "zar: usage: zar plugin job watch JOB_ID [--json] [--poll-ms MS]\n"},
      {{"plugin", "job", "cancel"}, 2, "zar: usage: zar plugin job cancel JOB_ID [--json]\n"},
      {{"plugin", "capability"}, 2, "zar: usage: zar plugin capability lookup|select\n"},
      {{"plugin", "capability", "lookup", "--slot", "S"}, 2, kLookupUsage},
      {{"plugin", "capability", "lookup", "--slot", "S", "--path"}, 2, kLookupUsage},
      {{"plugin", "capability", "select", "--slot", "S", "--plugin", "P"},
       2,
       "zar: usage: zar plugin capability select --slot SLOT --accept-key KEY --plugin ID [--json]\n"},
      {{"plugin", "capability", "pick"}, 2, "zar: unknown plugin capability command \"pick\"\n"},
      {{"plugin", "static-player"}, 2, kPlayerUsage},
      {{"plugin", "static-player", "inspect"}, 2, kPlayerUsage},
      {{"plugin", "static-player", "inspect", "A", "B"}, 2, kPlayerUsage},
      {{"plugin", "static-player", "show"}, 2, "zar: unknown plugin static-player command \"show\"\n"},
      {{"plugin", "dev"}, 2, "zar: usage: zar plugin dev PATH [--project ROOT] [--json]\n"},
      {{"plugin", "dev", "notes.txt"}, 1, "zar: PATH must be a plugin source directory or .vizediraz file\n"},
      {{"plugin", "dev", " "}, 1, "zar: plugin dev requires PATH\n"},
      // Well-formed words go on to look for the project.
      {{"plugin", "list"}, 1, "zar: no project found (run zar init)\n"},
      {{"plugin", "job", "list", "--plugin"}, 1, "zar: no project found (run zar init)\n"},
  };
  for (const Case& c : cases) {
    const std::string line = ::testing::PrintToString(c.words);
    Ran r = Exec(c.words);
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  auto scope = Exec({"plugin", "grant", "ID", "plugin.log", "--digest", "d", "--scope", "[1]"});
  EXPECT_EQ(scope.code, 2);
  EXPECT_EQ(scope.err.rfind("zar: invalid --scope JSON: ", 0), 0u) << scope.err;
}

TEST(PluginWords, FeatureGateRefusesTheCommand) {
  testing::TempDir dir;
  testing::MakeProject(dir.Path(), testing::kGatesOff);
  testing::Chdir in(dir.Path());
  Ran r = Exec({"plugin", "list"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "zar: plugins is off ([features] plugins = false)\n");
}

class PluginCommand : public ContentProjectTest {};

// The problem document on standard output and its summary on standard error.
void ExpectProblem(const Ran& r, int code, std::string_view problem_code,
                   std::optional<std::string_view> detail = std::nullopt) {
  EXPECT_EQ(r.code, code) << r.err;
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc && doc->IsObject()) << r.out;
  EXPECT_EQ(doc->Get("schema")->AsString(), "zar.plugin.problem/v1");
  EXPECT_EQ(doc->Get("code")->AsString(), problem_code);
  if (detail) {
    EXPECT_EQ(doc->Get("detail")->AsString(), *detail);
  }
  EXPECT_FALSE(doc->Get("retryable")->AsBool());
  EXPECT_EQ(doc->Get("fields"), nullptr);
  EXPECT_EQ(r.err, std::string(problem_code) + ": " + doc->Get("title")->AsString() + "\n");
  EXPECT_EQ(r.out.rfind("{\n  \"schema\": \"zar.plugin.problem/v1\",\n  \"code\": ", 0), 0u) << r.out;
}

TEST_F(PluginCommand, EmptyProjectAndProblems) {
  // The bare job word starts no job runner.
  EXPECT_EQ(Exec({"plugin", "job"}).code, 2);
  EXPECT_FALSE(std::filesystem::exists(Path(".zevarizov/plugins/jobs-runner.lock")));
  Ran list = Exec({"plugin", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "");
  Ran json_list = Exec({"plugin", "list", "--json"});
  EXPECT_EQ(json_list.code, 0) << json_list.err;
  EXPECT_EQ(json_list.out, "[]\n");

  // A refusal prints its problem with or without --json; --verbose adds the detail.
  ExpectProblem(Exec({"plugin", "status", "--", "-x"}), 1, "plugin.not_found", "unknown plugin \"-x\"");
  Ran verbose = Exec({"plugin", "--verbose", "disable", "nope"});
  EXPECT_EQ(verbose.code, 1);
  EXPECT_NE(verbose.err.find(":"), std::string::npos);
  EXPECT_EQ(verbose.err.substr(verbose.err.find('\n') + 1), "unknown plugin \"nope\"\n") << verbose.err;

  // Input that is not JSON is refused before any plugin is looked up.
  ExpectProblem(Exec({"plugin", "run", "nope", "act", "{bad"}), 1, "plugin.invalid_input",
                "action input is not valid JSON");
  // A failure that is no plugin problem (the source is not in the index) is internal.
  ExpectProblem(Exec({"plugin", "job", "submit", "--plugin", "p", "--digest", "sha256:d", "--kind", "noop", "--path",
                      "missing.bin", "--units", "3"}),
                3, "plugin.internal", "internal error");
  Ran job_list = Exec({"plugin", "--json", "job", "list"});
  EXPECT_EQ(job_list.code, 0) << job_list.err;
  EXPECT_EQ(job_list.out, "{\n  \"jobs\": []\n}\n");
  Ran player = Exec({"plugin", "static-player", "inspect", "nope"});
  EXPECT_EQ(player.code, 1);
  EXPECT_EQ(player.err.rfind("plugin.not_found: ", 0), 0u) << player.err;
}

TEST_F(PluginCommand, RefusedCommandFoldersAreShownNotHidden) {
  const std::string module("\0asm\x01\0\0\0", 8);
  const std::string sum = base::Sha256Hex(module);
  WriteFile(Path("_zar/plugins/good/manifest.toml"), "id = \"good\"\nsha256 = \"" + sum + "\"\n");
  WriteFile(Path("_zar/plugins/good/good.wasm"), module);
  WriteFile(Path("_zar/plugins/netty/manifest.toml"), "id = \"netty\"\nsha256 = \"" + sum + "\"\nnet = true\n");
  WriteFile(Path("_zar/plugins/netty/netty.wasm"), module);
  WriteFile(Path("_zar/plugins/tampered/manifest.toml"), "id = \"tampered\"\nsha256 = \"" + std::string(64, '0') + "\"\n");
  WriteFile(Path("_zar/plugins/tampered/tampered.wasm"), module);

  for (const Words& w : {Words{"plugin", "list"}, Words{"plugin", "list", "--json"}}) {
    Ran list = Exec(w);
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("good"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("netty"), std::string::npos) << list.out;
    std::vector<std::string> lines;
    for (std::string_view rest = list.err; !rest.empty();) {
      size_t nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    ASSERT_EQ(lines.size(), 2u) << list.err;
    EXPECT_EQ(lines[0].rfind("zar: plugin: refused _zar/plugins/netty: plugin.", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("zar: plugin: refused _zar/plugins/tampered: plugin.", 0), 0u) << lines[1];
  }
  // The status of a refused folder is its refusal, of a name never seen the unknown plugin.
  Ran netty = Exec({"plugin", "--verbose", "status", "netty"});
  EXPECT_EQ(netty.code, 1);
  auto doc = json::Parse(netty.out);
  ASSERT_TRUE(doc) << netty.out;
  EXPECT_NE(doc->Get("code")->AsString(), "plugin.not_found") << netty.out;
  EXPECT_NE(netty.err.find("net"), std::string::npos) << netty.err;
  Ran tampered = Exec({"plugin", "status", "tampered"});
  EXPECT_EQ(tampered.code, 1);
  EXPECT_EQ(tampered.out.find("unknown plugin"), std::string::npos) << tampered.out;
  ExpectProblem(Exec({"plugin", "status", "nope"}), 1, "plugin.not_found", "unknown plugin \"nope\"");
  Ran good = Exec({"plugin", "status", "good"});
  EXPECT_EQ(good.code, 0) << good.err << good.out;
}

TEST_F(PluginCommand, LocalSourcesAndGuardedURLs) {
  // Only install takes a URL; stage and update open the word as a file.
  for (const Words& w : {Words{"plugin", "stage", "https://example.com/p.vizediraz"},
                         Words{"plugin", "update", "demo.p", "http://127.0.0.1:9/p.vizediraz"}}) {
    Ran r = Exec(w);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zar: open " + w.back() + ": ", 0), 0u) << r.err;
  }
  // Plain http reaches loopback only: the guard refuses before any download.
  ExpectProblem(Exec({"plugin", "install", "http://93.184.216.34/p.vizediraz"}), 1, "plugin.invalid_input");
  ExpectProblem(Exec({"plugin", "install", "https://93.184.216.34/p.zip"}), 1, "plugin.invalid_input",
                "plugin: URL must end in .vizediraz or release.json");
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(Path("_zar/plugins"), ec) &&
               !std::filesystem::is_empty(Path("_zar/plugins"), ec));
}

TEST(PluginCatalog, ListsAndFiltersTheConfiguredCatalogue) {
  const std::string kD1(64, 'd');
  zar::testing::ScriptedHTTP server;
  server.Answer("/catalog.json",
                {200, "application/json", "",
                 R"({"schema":"zar.plugin.catalog/v1","title":"Shelf","updated_at":"2026-12-17T09:00:00Z","plugins":[)"
                 R"({"id":"acme.one","name":"One","version":"1.0.0","description":"Says it back",)"
                 R"("release_url":"https://plugins.example/one/release.json","content_digest":"sha256:)" + kD1 + R"("},)"
                 R"({"id":"acme.two","name":"Two","version":"2.0.0","description":"Counts",)"
                 R"("release_url":"https://plugins.example/two/release.json"}]})"});
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  testing::MakeProject(dir.Path(), "");
  ExpectProblem(Exec({"plugin", "catalog"}), 1, "plugin.precondition_failed");
  testing::MakeProject(dir.Path(), "[plugins]\ncatalog = \" " + server.URL("/catalog.json") + " \"\n");

  Ran text = Exec({"plugin", "catalog"});
  ASSERT_EQ(text.code, 0) << text.err << text.out;
  EXPECT_EQ(text.out, "catalog_url: " + server.URL("/catalog.json") +
                          "\ntitle: Shelf\nupdated_at: 2026-12-17T09:00:00Z\n"
                          "acme.one  1.0.0  One  https://plugins.example/one/release.json  sha256:" + kD1 + "\n"
                          "acme.two  2.0.0  Two  https://plugins.example/two/release.json\n");
  Ran by_id = Exec({"plugin", "catalog", "--id", " acme.two ", "--json"});
  ASSERT_EQ(by_id.code, 0) << by_id.err;
  auto doc = json::Parse(by_id.out);
  ASSERT_TRUE(doc) << by_id.out;
  EXPECT_EQ(doc->Get("schema")->AsString(), "zar.plugin.cli.catalog/v1");
  EXPECT_EQ(json::Encode(*doc->Get("filters")).value_or(""), R"({"id":"acme.two"})");
  EXPECT_EQ(doc->Get("catalog")->Get("plugins")->Size(), 1u);
  EXPECT_LT(by_id.out.find("\"catalog\""), by_id.out.find("\"catalog_url\""));
  Ran all = Exec({"plugin", "--json", "catalog"});
  auto whole = json::Parse(all.out);
  ASSERT_TRUE(whole) << all.out;
  EXPECT_EQ(whole->Get("filters"), nullptr);
  Ran query = Exec({"plugin", "catalog", "--query", "COUNTS"});
  EXPECT_NE(query.out.find("acme.two"), std::string::npos) << query.out;
  EXPECT_EQ(query.out.find("acme.one"), std::string::npos) << query.out;
}

// Every broken catalogue and remote source is the user's mistake, told with its text.
TEST(PluginCatalog, BrokenCataloguesAndSourcesAreToldAsInputMistakes) {
  const std::string entry = R"({"id":"acme.one","name":"One","version":"1.0.0","description":"d",)"
                            R"("release_url":"https://plugins.example/one/release.json"})";
  auto doc = [](std::string head, std::string plugins) {
    return R"({"schema":"zar.plugin.catalog/v1",)" + head + plugins + "}";
  };
  const std::string at = R"("updated_at":"2026-12-17T09:00:00Z",)";
  struct Case {
    std::string name, body, detail;
  } cases[] = {
      {"duplicate id", doc(at, "\"plugins\":[" + entry + "," + entry + "]"),
       "plugin: catalog: duplicate id \"acme.one\""},
      {"updated_at", doc(R"("updated_at":"yesterday",)", "\"plugins\":[]"),
       "plugin: catalog: updated_at must be RFC3339"},
      {"release_url",
       doc(at, "\"plugins\":[" +
                   std::string(R"({"id":"a","name":"A","version":"1","description":"d","release_url":"https://h/a.json"})") +
                   "]"),
       "plugin: catalog.plugins[0]: release_url must end in release.json"},
      {"schema v2", R"({"schema":"zar.plugin.catalog/v2","updated_at":"2026-12-17T09:00:00Z","plugins":[]})",
       "plugin: catalog: unsupported schema \"zar.plugin.catalog/v2\""},
      {"1.1 MB", doc(at, "\"plugins\":[]") + std::string(1100000, ' '), "plugin: catalog exceeds size limit"},
      {"no plugins", R"({"schema":"zar.plugin.catalog/v1","updated_at":"2026-12-17T09:00:00Z"})",
       "plugin: catalog: missing plugins array"},
      {"content_digest",
       doc(at, "\"plugins\":[" + entry.substr(0, entry.size() - 1) + R"(,"content_digest":"md5:1"}])"),
       "plugin: catalog.plugins[0]: content_digest must start with sha256:"},
      {"file release", doc(at, "\"plugins\":[" +
                                   std::string(R"({"id":"a","name":"A","version":"1","description":"d",)"
                                               R"("release_url":"file:///srv/release.json"})") +
                                   "]"),
       "plugin: catalog.plugins[0]: release_url must be http(s)"},
  };
  zar::testing::ScriptedHTTP server;
  server.Answer("/v2/release.json", {200, "application/json", "", R"({"schema":"zar.plugin.release/v2"})"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    server.Answer("/c" + std::to_string(i) + ".json", {200, "application/json", "", cases[i].body});
  }
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    testing::MakeProject(dir.Path(), "[plugins]\ncatalog = \"" + server.URL("/c" + std::to_string(i) + ".json") + "\"\n");
    ExpectProblem(Exec({"plugin", "catalog"}), 1, "plugin.invalid_input", cases[i].detail);
    Ran verbose = Exec({"plugin", "catalog", "--verbose"});
    EXPECT_EQ(verbose.code, 1);
    EXPECT_NE(verbose.err.find(cases[i].detail), std::string::npos) << verbose.err;
  }
  testing::MakeProject(dir.Path(), "[plugins]\ncatalog = \"file:///srv/catalog.json\"\n");
  ExpectProblem(Exec({"plugin", "catalog"}), 1, "plugin.invalid_input", "plugin: catalog URL must be http(s)");

  const std::pair<std::string, std::string> sources[] = {
      {server.URL("/v2/release.json"), "plugin: release.json: unsupported schema \"zar.plugin.release/v2\""},
      {server.URL("/p.zip"), "plugin: URL must end in .vizediraz or release.json"},
  };
  for (const auto& [url, detail] : sources) {
    ExpectProblem(Exec({"plugin", "install", url}), 1, "plugin.invalid_input", detail);
  }
}

// A build script of the given body, executable.
void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(PluginDev, ResolvesThePackageOfAFolderOrFile) {
  testing::TempDir dir;
  WriteFile(dir.Path("src/a.vizediraz"), "a");
  WriteFile(dir.Path("src/src.vizediraz"), "s");
  WriteFile(dir.Path("src/nested/src.vizediraz"), "n");
  EXPECT_EQ(resolveDevPackage(dir.Path("src")).value_or(""), dir.Path("src") + "/src.vizediraz");
  EXPECT_EQ(resolveDevPackage(" " + dir.Path("src") + "/ ").value_or(""), dir.Path("src") + "/src.vizediraz");
  WriteFile(dir.Path("two/b.vizediraz"), "b");
  WriteFile(dir.Path("two/a.vizediraz"), "a");
  WriteFile(dir.Path("two/c.VIZEDIRAZ"), "c");
  EXPECT_EQ(resolveDevPackage(dir.Path("two")).value_or(""), dir.Path("two") + "/a.vizediraz");
  WriteFile(dir.Path("pkg.VIZEDIRAZ"), "p");
  EXPECT_EQ(resolveDevPackage(dir.Path("pkg.VIZEDIRAZ")).value_or(""), dir.Path("pkg.VIZEDIRAZ"));
  std::filesystem::create_directories(dir.Path("empty"));
  auto none = resolveDevPackage(dir.Path("empty"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no .vizediraz archive found in " + dir.Path("empty") + " (run build.sh first)");
  auto missing = resolveDevPackage(dir.Path("gone"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find(dir.Path("gone")), std::string::npos);

  // The script runs in its folder, before the folder is listed.
  WriteScript(dir.Path("built/build.sh"), "printf x > built.vizediraz\n");
  EXPECT_EQ(resolveDevPackage(dir.Path("built")).value_or(""), dir.Path("built") + "/built.vizediraz");
  WriteScript(dir.Path("broken/build.sh"), "exit 3\n");
  WriteFile(dir.Path("broken/broken.vizediraz"), "stale");
  auto failed = resolveDevPackage(dir.Path("broken"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "build.sh failed: exit status 3");
  WriteFile(dir.Path("noexec/build.sh"), "#!/bin/sh\n");
  auto not_run = resolveDevPackage(dir.Path("noexec"));
  ASSERT_FALSE(not_run);
  EXPECT_EQ(not_run.error().Message().rfind("build.sh failed: ", 0), 0u) << not_run.error().Message();
}

TEST(PluginDev, BuildRunsBeforeTheProjectOpens) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  WriteScript(dir.Path("src/build.sh"), "touch ran\nprintf x > src.vizediraz\n");
  Ran r = Exec({"plugin", "dev", "./src"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zar: no project found (run zar init)\n");
  EXPECT_TRUE(std::filesystem::exists(dir.Path("src/ran")));
  WriteScript(dir.Path("bad/build.sh"), "exit 1\n");
  Ran bad = Exec({"plugin", "dev", "bad"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "zar: build.sh failed: exit status 1\n");
}

}  // namespace
}  // namespace zar::cli
