#include "extensions/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/tempdir.h"

namespace zar::extensions {
namespace {

using testing::TempDir;

Manifest validManifest() {
  Manifest m;
  m.Schema = "zar.extension.manifest/v1";
  m.ID = "notes";
  m.Name = "Notes";
  m.Version = "1.0.0";
  m.Main = "main.js";
  m.Styles = {"style.css"};
  m.Views = {View{"main", "Main view"}};
  Viewer v;
  v.ID = "md";
  v.Title = "Markdown";
  v.Entry = "viewers/md.mjs";
  v.Extensions = {".md"};
  m.Viewers = {v};
  m.NetworkOrigins = {"https://api.example.com"};
  return m;
}

std::vector<std::string> origins(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("https://h" + std::to_string(i) + ".example");
  return out;
}

struct Case {
  const char* name;
  std::function<void(Manifest&)> change;
  std::string want;  // "" passes
};

TEST(ExtensionManifest, ValidationTable) {
  const std::string exact = " must be an exact HTTPS host without a port or path";
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"later schema", [](Manifest& m) { m.Schema = "zar.extension.manifest/v2"; },
       R"(unsupported schema "zar.extension.manifest/v2")"},
      {"empty schema", [](Manifest& m) { m.Schema.clear(); }, R"(unsupported schema "")"},
      {"origin before schema",
       [](Manifest& m) {
         m.Schema = "other";
         m.NetworkOrigins = {"http://example.com"};
       },
       R"(manifest: network origin "http://example.com")" + exact},
      {"state_schema -1", [](Manifest& m) { m.StateSchema = -1; }, "manifest state_schema must be 0 through 1000"},
      {"state_schema 1001", [](Manifest& m) { m.StateSchema = 1001; }, "manifest state_schema must be 0 through 1000"},
      {"state_schema 0", [](Manifest& m) { m.StateSchema = 0; }, ""},
      {"state_schema 1000", [](Manifest& m) { m.StateSchema = 1000; }, ""},
      {"bad id", [](Manifest& m) { m.ID = "-x"; }, R"(invalid extension id "-x")"},
      {"id 129 bytes", [](Manifest& m) { m.ID = std::string(129, 'a'); },
       "invalid extension id \"" + std::string(129, 'a') + "\""},
      {"editing service", [](Manifest& m) { m.RequiredEditingService = "office-1"; }, ""},
      {"editing service ends in dash", [](Manifest& m) { m.RequiredEditingService = "office-"; },
       R"(invalid required editing service id "office-")"},
      {"editing service 65 bytes", [](Manifest& m) { m.RequiredEditingService = std::string(65, 'a'); },
       "invalid required editing service id \"" + std::string(65, 'a') + "\""},
      {"main Main.MJS", [](Manifest& m) { m.Main = "app/Main.MJS"; }, ""},
      {"main trailing blank", [](Manifest& m) { m.Main = "main.js "; }, "main must be a JavaScript module"},
      {"main leading ./", [](Manifest& m) { m.Main = "./main.js"; }, "main contains a non-canonical path"},
      {"main leading ../", [](Manifest& m) { m.Main = "../main.js"; },
       "main must be a relative path inside the Extension"},
      {"main absolute", [](Manifest& m) { m.Main = "/main.js"; }, "main must be a relative path inside the Extension"},
      {"main backslashes", [](Manifest& m) { m.Main = "lib\\main.js"; }, ""},
      {"main backslash climb", [](Manifest& m) { m.Main = "..\\main.js"; },
       "main must be a relative path inside the Extension"},
      {"main inner ..", [](Manifest& m) { m.Main = "a/../main.js"; }, "main contains a non-canonical path"},
      {"main doubled slash", [](Manifest& m) { m.Main = "a//main.js"; }, "main contains a non-canonical path"},
      {"main empty", [](Manifest& m) { m.Main = " "; }, "main must be a relative path inside the Extension"},
      {"name blank", [](Manifest& m) { m.Name = " \t"; }, "manifest name is required"},
      {"version blank", [](Manifest& m) { m.Version = ""; }, "manifest version is required"},
      {"style not css", [](Manifest& m) { m.Styles = {"a.CSS", "b.txt"}; }, R"(style must be CSS: "b.txt")"},
      {"style trailing slash", [](Manifest& m) { m.Styles = {"css/"}; }, "style contains a non-canonical path"},
      {"view title spaced", [](Manifest& m) { m.Views[0].Title = "  Main  "; }, ""},
      {"view title 80 code points",
       [](Manifest& m) {
         m.Views[0].Title.clear();
         for (int i = 0; i < 80; ++i) m.Views[0].Title += "\xc3\xa9";
       },
       ""},
      {"view title 81", [](Manifest& m) { m.Views[0].Title = std::string(81, 'x'); },
       R"(view "main" title must be 1 to 80 printable characters)"},
      {"view title empty", [](Manifest& m) { m.Views[0].Title = "   "; },
       R"(view "main" title must be 1 to 80 printable characters)"},
      {"view title tab", [](Manifest& m) { m.Views[0].Title = "Ma\tin"; },
       R"(view "main" title must be 1 to 80 printable characters)"},
      {"view bad id", [](Manifest& m) { m.Views[0].ID = "Main"; }, R"(view "Main": invalid extension id "Main")"},
      {"view duplicate", [](Manifest& m) { m.Views.push_back(m.Views[0]); }, R"(duplicate view id "main")"},
      {"65 views",
       [](Manifest& m) {
         m.Views.clear();
         for (int i = 0; i < 65; ++i) m.Views.push_back(View{"v" + std::to_string(i), "V"});
       },
       "manifest declares more than 64 views"},
      {"viewer extension MD", [](Manifest& m) { m.Viewers[0].Extensions = {"MD"}; },
       R"(viewer "md" extension 0: invalid file extension "MD")"},
      {"viewer second extension bad", [](Manifest& m) { m.Viewers[0].Extensions = {".md", " a..b "}; },
       R"(viewer "md" extension 1: invalid file extension " a..b ")"},
      {"viewer lone dot", [](Manifest& m) { m.Viewers[0].Extensions = {"."}; }, ""},
      {"viewer media type without slash", [](Manifest& m) { m.Viewers[0].MediaTypes = {"text"}; },
       R"(viewer "md" media type 0: invalid media type "text")"},
      {"viewer no selectors", [](Manifest& m) { m.Viewers[0].Extensions.clear(); },
       R"(viewer "md" must declare an extension or media type)"},
      {"viewer 65 extensions", [](Manifest& m) { m.Viewers[0].Extensions.assign(65, ".md"); },
       R"(viewer "md" declares more than 64 selectors)"},
      {"viewer entry css", [](Manifest& m) { m.Viewers[0].Entry = "v.css"; },
       R"(viewer "md" entry must be a JavaScript module)"},
      {"viewer entry climbs", [](Manifest& m) { m.Viewers[0].Entry = "../v.js"; },
       R"(viewer "md": viewer entry must be a relative path inside the Extension)"},
      {"viewer title blank", [](Manifest& m) { m.Viewers[0].Title = " "; }, R"(viewer "md" title is required)"},
      {"viewer duplicate", [](Manifest& m) { m.Viewers.push_back(m.Viewers[0]); }, R"(duplicate viewer id "md")"},
      {"17 origins", [](Manifest& m) { m.NetworkOrigins = origins(17); }, "manifest: more than 16 network origins"},
      {"16 origins", [](Manifest& m) { m.NetworkOrigins = origins(16); }, ""},
      {"duplicate origin", [](Manifest& m) { m.NetworkOrigins = {"https://a.example", "https://a.example"}; },
       R"(manifest: duplicate network origin "https://a.example")"},
      {"plugin id two letters", [](Manifest& m) { m.PluginRequirements = {{"ab", {}}}; },
       R"(invalid required Plugin id "ab")"},
      {"plugin duplicate", [](Manifest& m) { m.PluginRequirements = {{"abc", {}}, {"abc", {}}}; },
       R"(duplicate required Plugin id "abc")"},
      {"capability without dot", [](Manifest& m) { m.PluginRequirements = {{"acme.tools", {"read"}}}; },
       R"(invalid required capability "read")"},
      {"capability dotted", [](Manifest& m) { m.PluginRequirements = {{"acme.tools", {"files.read"}}}; }, ""},
      {"capability repeated", [](Manifest& m) { m.PluginRequirements = {{"abc", {"files.read", "files.read"}}}; },
       R"(duplicate required capability "files.read")"},
      {"17 plugin requirements",
       [](Manifest& m) {
         for (int i = 0; i < 17; ++i) m.PluginRequirements.push_back({"plugin" + std::to_string(i), {}});
       },
       "manifest declares more than 16 Plugin requirements"},
      {"17 capabilities",
       [](Manifest& m) {
         PluginRequirement r{"abc", {}};
         for (int i = 0; i < 17; ++i) r.Capabilities.push_back("cap.n" + std::to_string(i));
         m.PluginRequirements = {r};
       },
       R"(Plugin "abc" declares too many required capabilities)"},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    c.change(m);
    auto st = validateManifest(m);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      EXPECT_FALSE(st.has_value()) << c.name;
      if (!st) {
        EXPECT_EQ(st.error().Message(), c.want) << c.name;
      }
    }
  }
}

TEST(ExtensionManifest, SelectorsAreNormalisedInPlace) {
  Manifest m = validManifest();
  m.Viewers[0].Extensions = {" .MD ", ".Tar.GZ"};
  m.Viewers[0].MediaTypes = {"Text/Markdown", " image/* "};
  ASSERT_TRUE(validateManifest(m).has_value());
  EXPECT_EQ(m.Viewers[0].Extensions, (std::vector<std::string>{".md", ".tar.gz"}));
  EXPECT_EQ(m.Viewers[0].MediaTypes, (std::vector<std::string>{"text/markdown", "image/*"}));
}

TEST(ExtensionManifest, SelectorRules) {
  for (const std::string& bad : std::vector<std::string>{"", " ", "md", "./x", ".a/b", ".a\\b", std::string(".a\0b", 4),
                                                         ".." , "." + std::string(32, 'x')}) {
    auto ext = normalizeViewerExtension(bad);
    EXPECT_FALSE(ext.has_value()) << bad;
    if (!ext) {
      EXPECT_EQ(ext.error().Message(), "invalid file extension " + base::Quote(bad));
    }
  }
  EXPECT_EQ(normalizeViewerExtension("." + std::string(31, 'X')).value_or(""), "." + std::string(31, 'x'));
  for (const std::string& bad : std::vector<std::string>{"", "text", "text\\plain", std::string("a/\0", 3),
                                                         "a/" + std::string(127, 'b')}) {
    auto mt = normalizeViewerMediaType(bad);
    EXPECT_FALSE(mt.has_value()) << bad;
    if (!mt) {
      EXPECT_EQ(mt.error().Message(), "invalid media type " + base::Quote(bad));
    }
  }
  EXPECT_EQ(normalizeViewerMediaType("A/" + std::string(126, 'B')).value_or(""), "a/" + std::string(126, 'b'));
}

TEST(ExtensionManifest, NetworkOriginRule) {
  const std::string exact = " must be an exact HTTPS host without a port or path";
  const std::string lower = " must use the canonical lowercase host";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com", ""},
      {"https://example.com.", ""},
      {"https://a.b-c.example", ""},
      {"https://Example.com", lower},
      {"HTTPS://example.com", lower},
      {"https://example.com?", lower},
      {"https://[::1]", lower},
      {"https://ex%41mple.com", lower},
      {"https://example.com/", exact},
      {"https://example.com:443", exact},
      {"https://example.com?q=1", exact},
      {"https://example.com#top", exact},
      {"https://user@example.com", exact},
      {"https:example.com", exact},
      {"http://example.com", exact},
      {"https://", exact},
      {"https://exa\tmple.com", exact},
      {"https://exa*mple.com", " has an invalid host"},
      {"https://a b.com", " has an invalid host"},
      {"https://a;b.com", " has an invalid host"},
  };
  for (const auto& [origin, want] : cases) {
    auto st = ValidateNetworkOrigin(origin);
    if (want.empty()) {
      EXPECT_TRUE(st.has_value()) << origin << ": " << st.error().Message();
    } else {
      EXPECT_FALSE(st.has_value()) << origin;
      if (!st) {
        EXPECT_EQ(st.error().Message(), "network origin " + base::Quote(origin) + want) << origin;
      }
    }
  }
  auto long_origin = ValidateNetworkOrigin("https://" + std::string(246, 'a'));
  ASSERT_FALSE(long_origin.has_value());
  EXPECT_EQ(long_origin.error().Message(), "network origin exceeds 253 characters");
  EXPECT_TRUE(ValidateNetworkOrigin("https://" + std::string(245, 'a')).has_value());
}

TEST(ExtensionManifest, IdentifierRules) {
  for (const std::string& id : std::vector<std::string>{"a", "0", "notes-ext", "a.b_c-d", std::string(128, 'z')}) {
    EXPECT_TRUE(validateID(id).has_value()) << id;
  }
  for (const std::string& id : std::vector<std::string>{"", ".a", "_a", "A", "a b", "ü", std::string(129, 'z')}) {
    EXPECT_FALSE(validateID(id).has_value()) << id;
  }
  for (std::string id : {"a", "office", "a-1", "0x"}) EXPECT_TRUE(validEditingServiceID(id)) << id;
  for (std::string id : {"", "-a", "a-", "A", "a_b", "a.b"}) EXPECT_FALSE(validEditingServiceID(id)) << id;
}

class ManifestFile : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string path = tmp / "manifest.json";

  void expectFailure(const std::string& want_prefix, bool exact = true) {
    auto m = readManifest(path);
    ASSERT_FALSE(m.has_value());
    if (exact) {
      EXPECT_EQ(m.error().Message(), want_prefix);
    } else {
      EXPECT_EQ(m.error().Message().rfind(want_prefix, 0), 0u) << m.error().Message();
    }
  }
};

TEST_F(ManifestFile, DecodesCaseInsensitivelyAndIgnoresUnknownMembers) {
  testing::WriteFile(path, R"({"schema":"zar.extension.manifest/v1","ID":"notes","Name":"Notes","version":"1",
    "main":"main.js","extra":{"x":[1,2]},"viewers":[{"id":"md","title":"MD","entry":"v.js",
    "Extensions":[" .MD "],"media_types":["Text/Markdown"],"priority":5}],"state_schema":3})");
  auto m = readManifest(path);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->ID, "notes");
  EXPECT_EQ(m->StateSchema, 3);
  ASSERT_EQ(m->Viewers.size(), 1u);
  EXPECT_EQ(m->Viewers[0].Extensions, std::vector<std::string>{".md"});
  EXPECT_EQ(m->Viewers[0].MediaTypes, std::vector<std::string>{"text/markdown"});
  EXPECT_EQ(m->Viewers[0].Priority, 5);
  auto text = json::Encode(*m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"schema":"zar.extension.manifest/v1","id":"notes","name":"Notes","version":"1","main":"main.js",)"
            R"("viewers":[{"id":"md","title":"MD","entry":"v.js","extensions":[".md"],)"
            R"("media_types":["text/markdown"],"priority":5}],"state_schema":3})");
}

TEST_F(ManifestFile, RefusesWhatIsNotAManifestFile) {
  expectFailure("manifest: ", false);  // missing

  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  expectFailure("manifest is not a regular file");
  ASSERT_EQ(::rmdir(path.c_str()), 0);

  testing::WriteFile(tmp / "real.json", "{}");
  ASSERT_EQ(::symlink((tmp / "real.json").c_str(), path.c_str()), 0);
  expectFailure("manifest is not a regular file");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  testing::WriteFile(path, std::string(1048577, ' '));
  expectFailure("manifest exceeds 1048576 bytes");

  testing::WriteFile(path, "{\"id\":");
  expectFailure("invalid JSON: ", false);

  testing::WriteFile(path, R"({"id":"notes","state_schema":"high"})");
  expectFailure("invalid JSON: ", false);

  testing::WriteFile(path, R"({"schema":"zar.extension.manifest/v1","id":"notes"})");
  expectFailure("manifest name is required");
}

TEST_F(ManifestFile, LimitIsInclusive) {
  std::string body = R"({"schema":"zar.extension.manifest/v1","id":"n","name":"N","version":"1","main":"m.js"})";
  body += std::string(1048576 - body.size(), ' ');
  testing::WriteFile(path, body);
  auto m = readManifest(path);
  EXPECT_TRUE(m.has_value()) << m.error().Message();
}

}  // namespace
}  // namespace zar::extensions
