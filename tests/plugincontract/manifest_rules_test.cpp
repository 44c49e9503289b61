// The manifest rules of offers, widgets, host openers, http.client scopes and preview
// replacement, each row a small TOML manifest and the exact detail it must be refused
// with (empty: accepted).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugincontract/manifest/http_client.h"
#include "plugincontract/manifest/preview.h"
#include "plugincontract/manifest/widgets.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "manifest_cases.h"

namespace zar::plugincontract::manifest {
namespace {

// The members every row shares.
constexpr std::string_view kHead = R"(schema = "zar.plugin/v1"
id = "demo.rules"
name = "Rules"
version = "1.0.0"
icon = "icon.svg"
)";

// A browser frame that viewers, panels and widgets all accept.
constexpr std::string_view kBrowser = R"(
[browser]
entry = "browser/main.js"
bridge = "zar:browser-plugin/v1.0"

[compatibility]
zar = ">=1.0"
browser_bridge = "1.0"

[[requests]]
capability = "browser.bridge"
)";

constexpr std::string_view kWidgetsUse = R"(
[[requests]]
capability = "project.widgets.use"
scope = { widget_ids = ["w", "other"] }
)";

std::string manifest(std::initializer_list<std::string_view> parts) {
  std::string out(kHead);
  for (std::string_view part : parts) out += part;
  return out;
}

// The icon and the browser module of kBrowser.
const InventorySet kInventory{"icon.svg", "browser/main.js"};

struct Row {
  std::string name;
  std::string toml;
  std::string detail;  // empty: the manifest passes
};

std::string repeated(int n, const std::string& block) {
  std::string out;
  for (int i = 0; i < n; ++i) out += block;
  return out;
}

std::string httpScope(std::string_view scope) {
  return "\n[[requests]]\ncapability = \"http.client\"\nscope = " + std::string(scope) + "\n";
}

std::string hostList(int n, const std::string& prefix) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ", \"" : "\"") + prefix + std::to_string(i) + ".example\"";
  return out + "]";
}

std::vector<Row> offerRows() {
  return {
      {"offer on a known slot", manifest({R"(
[[contributions.offers]]
id = "o"
slot = "demo.slot"
accept = { extensions = [".txt"] }
)"}),
       ""},
      {"slot trimmed before lookup", manifest({R"(
[[contributions.offers]]
id = "o"
slot = " media.page "
accept = { media_types = ["image/*"] }
)"}),
       ""},
      {"unknown slot", manifest({R"(
[[contributions.offers]]
id = "o"
slot = "media.audio"
accept = { extensions = [".mp3"] }
)"}),
       R"(offer contribution "o" slot "media.audio" is not a known host capability slot)"},
      // Every offer lacks an id: the count is refused before any id is read.
      {"33 offers", manifest({repeated(33, "\n[[contributions.offers]]\nslot = \"demo.slot\"\n")}),
       "contributions.offers[] exceeds max_offers_per_plugin (32)"},
      {"offer without id", manifest({"\n[[contributions.offers]]\nslot = \"demo.slot\"\n"}),
       "contributions.offers[] entries require id"},
      {"two offers a.b", manifest({repeated(2, R"(
[[contributions.offers]]
id = "a.b"
slot = "demo.slot"
accept = { extensions = [".txt"] }
)")}),
       R"(duplicate offer contribution id "a.b")"},
      {"offer without slot", manifest({"\n[[contributions.offers]]\nid = \"o\"\nslot = 3\n"}),
       R"(offer contribution "o" requires slot)"},
      {"offer with empty accept table", manifest({R"(
[[contributions.offers]]
id = "o"
slot = "media.video"
accept = {}
)"}),
       R"(offer contribution "o" requires accept rule)"},
      {"offer accept with only an empty list", manifest({R"(
[[contributions.offers]]
id = "o"
slot = "media.video"
accept = { extensions = [] }
)"}),
       R"(offer contribution "o" accept rule must include media_types, extensions, or host_viewer)"},
      {"offer and viewer share an id", manifest({kBrowser, R"(
[[contributions.viewers]]
id = "shared"
accept = { extensions = [".txt"] }

[[contributions.offers]]
id = "shared"
slot = "media.video"
accept = { extensions = [".mp4"] }
)"}),
       ""},
  };
}

std::vector<Row> widgetRows() {
  const std::string widget = R"(
[[contributions.widgets]]
id = "w"
title = "W"
browser_entry = "browser/widget.js"
field_kind = "text"
)";
  return {
      {"widget granted and framed", manifest({kBrowser, kWidgetsUse, widget}), ""},
      {"33 widgets", manifest({repeated(33, "\n[[contributions.widgets]]\nfield_kind = \"text\"\n")}),
       "contributions.widgets[] exceeds max_widgets_per_plugin (32)"},
      {"no widgets request", manifest({kBrowser, widget}),
       "project.widgets.use capability must be requested when widget contributions are declared"},
      {"widgets request without ids", manifest({kBrowser, R"(
[[requests]]
capability = "project.widgets.use"
scope = { widget_ids = [""] }
)",
                                                widget}),
       "project.widgets.use scope.widget_ids must list at least one widget id when widget contributions are "
       "declared"},
      // The request and its ids are checked before the browser table is asked for.
      {"no browser table", manifest({kWidgetsUse, widget}),
       "browser metadata required when widget contributions are declared"},
      {"browser without bridge", manifest({"\n[browser]\nentry = \"browser/main.js\"\n", kWidgetsUse, widget}),
       "browser.entry and browser.bridge are required for widget contributions"},
      {"no browser.bridge request",
       manifest({"\n[browser]\nentry = \"browser/main.js\"\nbridge = \"zar:browser-plugin/v1.0\"\n", kWidgetsUse,
                 widget}),
       "browser.bridge capability must be requested when widget contributions are declared"},
      {"no compatibility.browser_bridge", manifest({R"(
[browser]
entry = "browser/main.js"
bridge = "zar:browser-plugin/v1.0"

[compatibility]
zar = ">=1.0"

[[requests]]
capability = "browser.bridge"
)",
                                                    kWidgetsUse, widget}),
       "compatibility.browser_bridge is required for widget contributions"},
      {"ids equal after folding", manifest({kBrowser, kWidgetsUse, R"(
[[contributions.widgets]]
id = "w"
browser_entry = "browser/a.js"
field_kind = "text"

[[contributions.widgets]]
id = "W"
browser_entry = "browser/b.js"
field_kind = "text"
)"}),
       R"(duplicate contribution id "W" (widget and widget))"},
      {"widget without browser_entry", manifest({kBrowser, kWidgetsUse, "\n[[contributions.widgets]]\nid = \"w\"\n"}),
       R"(widget contribution "w" requires browser_entry)"},
      {"widget without field_kind",
       manifest({kBrowser, kWidgetsUse, "\n[[contributions.widgets]]\nid = \"w\"\nbrowser_entry = \"b.js\"\n"}),
       R"(widget contribution "w" requires field_kind)"},
      {"field_kind markdown", manifest({kBrowser, kWidgetsUse, R"(
[[contributions.widgets]]
id = "w"
browser_entry = "browser/widget.js"
field_kind = "markdown"
)"}),
       R"(widget contribution "w" field_kind "markdown" is not supported)"},
      {"widget id not granted", manifest({kBrowser, kWidgetsUse, R"(
[[contributions.widgets]]
id = "third"
browser_entry = "browser/widget.js"
field_kind = "string-list"
)"}),
       R"(widget contribution "third" is not covered by project.widgets.use scope.widget_ids)"},
  };
}

std::vector<Row> hostOpenerRows() {
  return {
      // No capability request of any kind: openers stay installable without one.
      {"opener without requests", manifest({R"(
[[contributions.host_openers]]
id = "code"
title = "Code"
names = ["code", "code-oss"]
args = ["--new-window"]
folders = true
accept = { extensions = [".txt"] }
)"}),
       ""},
      {"ids compared without folding", manifest({R"(
[[contributions.host_openers]]
id = "code"
names = ["code"]
accept = { extensions = [".txt"] }

[[contributions.host_openers]]
id = "Code"
names = ["code"]
accept = { extensions = [".md"] }
)"}),
       ""},
      {"duplicate opener id", manifest({repeated(2, R"(
[[contributions.host_openers]]
id = "code"
names = ["code"]
accept = { extensions = [".txt"] }
)")}),
       R"(duplicate host_opener id "code")"},
      {"opener without names", manifest({"\n[[contributions.host_openers]]\nid = \"code\"\nnames = [\"\"]\n"}),
       R"(host_opener "code" requires names)"},
      {"name bin/code", manifest({R"(
[[contributions.host_openers]]
id = "code"
names = ["code", "bin/code"]
accept = { extensions = [".txt"] }
)"}),
       R"(host_opener "code" name "bin/code" must not contain path separators)"},
      {"name with a backslash", manifest({R"(
[[contributions.host_openers]]
id = "code"
names = ['bin\code']
accept = { extensions = [".txt"] }
)"}),
       R"(host_opener "code" name "bin\\code" must not contain path separators)"},
      {"opener without accept", manifest({"\n[[contributions.host_openers]]\nid = \"code\"\nnames = [\"code\"]\n"}),
       R"(host_opener "code" requires accept)"},
      {"accept with only media types", manifest({R"(
[[contributions.host_openers]]
id = "code"
names = ["code"]
accept = { media_types = ["text/plain"], host_viewer = "hex" }
)"}),
       R"(host_opener "code" accept.extensions is required)"},
      {"arg naming a path", manifest({R"(
[[contributions.host_openers]]
id = "code"
names = ["code"]
args = ["--reuse", "--config=/etc/x"]
accept = { extensions = [".txt"] }
)"}),
       R"(host_opener "code" arg "--config=/etc/x" must not contain path separators)"},
  };
}

std::vector<Row> httpClientRows() {
  const std::string good = httpScope(R"({ hosts = ["api.example.com"] })");
  return {
      {"hosts only", manifest({good}), ""},
      {"full scope", manifest({httpScope(R"({ hosts = ["a.example", "localhost", "-x..y-"], methods = ["GET", "POST"], max_response_bytes = 8388608, timeout_ms = 86400000 })")}),
       ""},
      {"no scope", manifest({"\n[[requests]]\ncapability = \"http.client\"\n"}),
       "http.client scope.hosts must list at least one lowercase hostname"},
      {"scope with only timeout_ms", manifest({httpScope("{ timeout_ms = 1000 }")}),
       "http.client scope.hosts must list at least one lowercase hostname"},
      {"bad second request", manifest({good, httpScope(R"({ hosts = ["Example.com"] })")}),
       R"(http.client scope.hosts entry "Example.com" must be lowercase ASCII)"},
      // The capital is reported before the colon would fail the shape test.
      {"capital before shape", manifest({httpScope(R"({ hosts = ["Api.example.com:443"] })")}),
       R"(http.client scope.hosts entry "Api.example.com:443" must be lowercase ASCII)"},
      {"host with port", manifest({httpScope(R"({ hosts = ["api.example.com:8080"] })")}),
       R"(http.client scope.hosts entry "api.example.com:8080" has invalid hostname shape)"},
      {"host with scheme", manifest({httpScope(R"({ hosts = ["https://api.example.com"] })")}),
       R"(http.client scope.hosts entry "https://api.example.com" has invalid hostname shape)"},
      {"wildcard host", manifest({httpScope(R"({ hosts = ["*.example.com"] })")}),
       R"(http.client scope.hosts entry "*.example.com" has invalid hostname shape)"},
      {"IPv4 literal", manifest({httpScope(R"({ hosts = ["203.0.113.255"] })")}),
       R"(http.client scope.hosts entry "203.0.113.255" must be a hostname, not an IP literal)"},
      {"zero address", manifest({httpScope(R"({ hosts = ["0.0.0.0"] })")}),
       R"(http.client scope.hosts entry "0.0.0.0" must be a hostname, not an IP literal)"},
      {"three numbers", manifest({httpScope(R"({ hosts = ["203.0.113"] })")}), ""},
      {"leading zero", manifest({httpScope(R"({ hosts = ["203.0.113.07"] })")}), ""},
      {"number above 255", manifest({httpScope(R"({ hosts = ["203.0.113.256"] })")}), ""},
      {"five numbers", manifest({httpScope(R"({ hosts = ["1.2.3.4.5"] })")}), ""},
      {"host of 254 bytes", manifest({httpScope("{ hosts = [\"" + std::string(254, 'a') + "\"] }")}),
       "http.client scope.hosts entry \"" + std::string(254, 'a') + "\" exceeds maximum hostname length (253)"},
      {"host of 253 bytes", manifest({httpScope("{ hosts = [\"" + std::string(253, 'a') + "\"] }")}), ""},
      // Every host is invalid: the count is refused before any host is looked at.
      {"33 hosts", manifest({httpScope("{ hosts = " + hostList(33, "Host") + " }")}),
       "http.client scope.hosts exceeds maximum host count (32)"},
      {"32 hosts", manifest({httpScope("{ hosts = " + hostList(32, "host") + " }")}), ""},
      {"duplicate host", manifest({httpScope(R"({ hosts = ["a.example", "b.example", "a.example"] })")}),
       R"(http.client scope.hosts contains duplicate host "a.example")"},
      {"empty methods", manifest({httpScope(R"({ hosts = ["a.example"], methods = [] })")}),
       "http.client scope.methods must not be empty when declared"},
      {"methods without a name", manifest({httpScope(R"({ hosts = ["a.example"], methods = ["", 7] })")}),
       "http.client scope.methods must not be empty when declared"},
      {"lower-case method", manifest({httpScope(R"({ hosts = ["a.example"], methods = ["GET", "get"] })")}),
       R"(http.client scope.methods entry "get" is not a v1 HTTP method)"},
      {"nine methods",
       manifest({httpScope(
           R"({ hosts = ["a.example"], methods = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "GET", "HEAD", "TRACE"] })")}),
       "http.client scope.methods exceeds maximum method count (8)"},
      {"max_response_bytes above 8 MiB",
       manifest({httpScope(R"({ hosts = ["a.example"], max_response_bytes = 8388609 })")}),
       "http.client scope.max_response_bytes must be between 1 and 8388608"},
      {"max_response_bytes 0", manifest({httpScope(R"({ hosts = ["a.example"], max_response_bytes = 0 })")}),
       "http.client scope.max_response_bytes must be between 1 and 8388608"},
      // A fraction is cut toward zero: 1.9 is 1, 0.9 is 0.
      {"fractional bytes cut to 1", manifest({httpScope(R"({ hosts = ["a.example"], max_response_bytes = 1.9 })")}),
       ""},
      {"fractional bytes cut to 0", manifest({httpScope(R"({ hosts = ["a.example"], max_response_bytes = 0.9 })")}),
       "http.client scope.max_response_bytes must be between 1 and 8388608"},
      {"NaN bytes", manifest({httpScope(R"({ hosts = ["a.example"], max_response_bytes = nan })")}),
       "http.client scope.max_response_bytes must be between 1 and 8388608"},
      {"infinite timeout", manifest({httpScope(R"({ hosts = ["a.example"], timeout_ms = inf })")}),
       "http.client scope.timeout_ms must be between 1 and 86400000"},
      {"bytes as text ignored", manifest({httpScope(R"({ hosts = ["a.example"], max_response_bytes = "9e9" })")}),
       ""},
      {"timeout_ms 0", manifest({httpScope(R"({ hosts = ["a.example"], timeout_ms = 0 })")}),
       "http.client scope.timeout_ms must be between 1 and 86400000"},
  };
}

std::vector<Row> previewRows() {
  const std::string viewer = R"(
[[contributions.viewers]]
id = "md"
occupies_preview = true
accept = { extensions = [".md", ".txt"] }
)";
  auto offer = [](std::string_view slot, std::string_view accept) {
    return "\n[[contributions.offers]]\nid = \"md\"\nslot = \"" + std::string(slot) + "\"\naccept = " +
           std::string(accept) + "\n";
  };
  return {
      {"pair in any order", manifest({kBrowser, viewer, offer("files.preview", R"({ extensions = [".txt", ".md"] })")}),
       ""},
      {"offer spells .MD", manifest({kBrowser, viewer, offer("files.preview", R"({ extensions = [".txt", ".MD"] })")}),
       R"(viewer contribution "md" occupies_preview accept rule must match paired offer accept rule)"},
      {"offer adds a media type",
       manifest({kBrowser, viewer,
                 offer("files.preview", R"({ extensions = [".md", ".txt"], media_types = ["text/markdown"] })")}),
       R"(viewer contribution "md" occupies_preview accept rule must match paired offer accept rule)"},
      {"offer repeats an extension",
       manifest({kBrowser, viewer, offer("files.preview", R"({ extensions = [".md", ".txt", ".md"] })")}),
       R"(viewer contribution "md" occupies_preview accept rule must match paired offer accept rule)"},
      {"viewer without offer", manifest({kBrowser, viewer}),
       R"(viewer contribution "md" occupies_preview requires paired contributions.offers[] entry with the same id)"},
      {"paired offer on media.page",
       manifest({kBrowser, viewer, offer("media.page", R"({ extensions = [".md", ".txt"] })")}),
       R"(viewer contribution "md" occupies_preview requires paired offer slot files.preview)"},
      {"viewer accepting a host viewer", manifest({kBrowser, R"(
[[contributions.viewers]]
id = "md"
occupies_preview = true
accept = { host_viewer = "hex", extensions = [".md"] }
)",
                                                   offer("files.preview", R"({ host_viewer = "hex", extensions = [".md"] })")}),
       R"(viewer contribution "md" occupies_preview cannot use accept.host_viewer)"},
      {"viewer accepting nothing listed", manifest({kBrowser, R"(
[[contributions.viewers]]
id = "md"
occupies_preview = true
accept = { extensions = [""] }
)"}),
       R"(viewer contribution "md" occupies_preview requires accept.extensions or accept.media_types)"},
      {"preview offer without viewer", manifest({offer("files.preview", R"({ extensions = [".md"] })")}),
       R"(offer contribution "md" with slot files.preview requires paired viewer with occupies_preview and the same id)"},
      {"preview offer with a plain viewer", manifest({kBrowser, R"(
[[contributions.viewers]]
id = "md"
accept = { extensions = [".md"] }
)",
                                                     offer("files.preview", R"({ extensions = [".md"] })")}),
       R"(offer contribution "md" with slot files.preview requires paired viewer with occupies_preview and the same id)"},
      {"only a media.video offer", manifest({kBrowser, R"(
[[contributions.viewers]]
id = "md"
accept = { extensions = [".md"] }
)",
                                               offer("media.video", R"({ extensions = [".mp4"] })")}),
       ""},
  };
}

// Every row through the whole second pass, against kInventory.
void runTable(const std::vector<Row>& rows) {
  std::vector<testing::ManifestCase> cases;
  for (const Row& row : rows) cases.push_back({row.name.c_str(), row.toml, kInventory, row.detail.c_str()});
  testing::RunManifestCases(cases);
}

TEST(ManifestRules, Offers) { runTable(offerRows()); }
TEST(ManifestRules, Widgets) { runTable(widgetRows()); }
TEST(ManifestRules, HostOpeners) { runTable(hostOpenerRows()); }
TEST(ManifestRules, HTTPClientScopes) { runTable(httpClientRows()); }
TEST(ManifestRules, PreviewReplacement) { runTable(previewRows()); }

// Bytes a TOML manifest cannot carry still reach the check through JSON documents.
TEST(ManifestRules, HostNotUTF8IsNotLowercase) {
  Status st = validateHttpClientHostEntry("caf\xff.example");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<PackageIssue>()->Detail,
            R"(http.client scope.hosts entry "caf\xff.example" must be lowercase ASCII)");
}

// The manifest schema itself holds the shapes of these contributions, so the second
// pass only ever sees them broken by hand.
TEST(ManifestRules, SchemaShapesOfWidgetsOffersAndOpeners) {
  const std::string head = R"(schema = "zar.plugin/v1"
id = "demo.rules"
name = "Rules"
version = "1.0.0"
icon = "icon.svg"
tagline = "Rules"
description = "Rules."

[publisher]
name = "Demo"

[license]
expression = "MIT"
files = ["LICENSE"]

[compatibility]
zar = ">=1.0"
)";
  struct Case {
    std::string name;
    std::string body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"all three", R"(
[[contributions.widgets]]
id = "w"
title = "W"
browser_entry = "browser/w.js"
field_kind = "enum"
bridge_operations = ["file.read"]

[[contributions.offers]]
id = "o"
slot = "files.search-text"
accept = { media_types = ["text/*"] }

[[contributions.host_openers]]
id = "code"
title = "Code"
note = "Opens in Code"
names = ["code", "code-insiders", "g++"]
args = ["--new-window"]
folders = true
accept = { extensions = [".txt"] }
)",
       true},
      {"widget field_kind markdown",
       "\n[[contributions.widgets]]\nid = \"w\"\ntitle = \"W\"\nbrowser_entry = \"w.js\"\nfield_kind = \"markdown\"\n",
       false},
      {"widget unknown bridge operation", R"(
[[contributions.widgets]]
id = "w"
title = "W"
browser_entry = "w.js"
field_kind = "text"
bridge_operations = ["file.write"]
)",
       false},
      {"offer with a title",
       "\n[[contributions.offers]]\nid = \"o\"\nslot = \"demo.slot\"\ntitle = \"O\"\naccept = { extensions = [\".a\"] }\n",
       false},
      {"offer slot in capitals",
       "\n[[contributions.offers]]\nid = \"o\"\nslot = \"Media.Page\"\naccept = { extensions = [\".a\"] }\n", false},
      {"offer with empty accept", "\n[[contributions.offers]]\nid = \"o\"\nslot = \"demo.slot\"\naccept = {}\n", false},
      {"opener name with a path",
       "\n[[contributions.host_openers]]\nid = \"c\"\ntitle = \"C\"\nnames = [\"bin/code\"]\naccept = { extensions = [\".a\"] }\n",
       false},
      {"opener arg with a path",
       "\n[[contributions.host_openers]]\nid = \"c\"\ntitle = \"C\"\nnames = [\"code\"]\nargs = [\"/tmp\"]\naccept = { extensions = [\".a\"] }\n",
       false},
      {"33 offers",
       repeated(33, "\n[[contributions.offers]]\nid = \"o\"\nslot = \"demo.slot\"\naccept = { extensions = [\".a\"] }\n"),
       false},
  };
  testing::RunSchemaCases(head, std::span<const Case>(cases));
}

}  // namespace
}  // namespace zar::plugincontract::manifest
