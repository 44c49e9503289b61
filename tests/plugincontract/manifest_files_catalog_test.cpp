// The manifest rules of the state declaration, inspectors, converters, the
// project.files.write request and catalogue extractors: each row a small TOML manifest
// and the exact detail it must be refused with (empty: accepted).
#include <gtest/gtest.h>

#include <string>

#include "plugincontract/manifest/files_state.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "manifest_cases.h"

namespace zar::plugincontract::manifest {
namespace {

using testing::ManifestCase;

const std::string kFcHead = "id = \"acme.files\"\n";
const std::string kFcStateRequest = "[[requests]]\ncapability = \"plugin.state\"\n";

std::string fcState(const std::string& body) { return kFcHead + kFcStateRequest + "[x.\"zar.state\"]\n" + body; }

std::string fcGrant(const std::string& capability, const std::string& extensions) {
  return "[[requests]]\ncapability = \"" + capability + "\"\nscope = { extensions = " + extensions + " }\n";
}

std::string fcConverter(const std::string& id, const std::string& from, const std::string& to) {
  return "[[contributions.converters]]\nid = \"" + id + "\"\ntitle = \"C\"\nentrypoint = \"convert\"\nsource_format = \"" +
         from + "\"\ndestination_format = \"" + to + "\"\n";
}

std::string fcConverters(const std::string& read, const std::string& create, const std::string& converters) {
  return kFcHead + fcGrant("project.files.read-selected", read) + fcGrant("project.files.create-output", create) +
         converters;
}

const std::string kFcMetadataRequest = "[[requests]]\ncapability = \"project.metadata.read\"\n";

std::string fcInspector(const std::string& extra) {
  return "[[contributions.inspectors]]\nid = \"fonts\"\ntitle = \"Fonts\"\nentrypoint = \"inspect\"\n"
         "accept = { extensions = [\".ttf\"] }\n" +
         extra;
}

TEST(ManifestFileRules, StateDeclaration) {
  const ManifestCase cases[] = {
      {"neither request nor declaration", kFcHead, {}, ""},
      {"request without x", kFcHead + kFcStateRequest, {}, R"(x."zar.state" is required when plugin.state is requested)"},
      {"declaration without request", kFcHead + "[x.\"zar.state\"]\nwriter_version = \"1.0.0\"\n", {},
       R"(x."zar.state" requires a plugin.state capability request)"},
      {"x without zar.state", kFcHead + kFcStateRequest + "[x.\"acme.other\"]\nv = 1\n", {},
       R"(x."zar.state" is required when plugin.state is requested)"},
      {"full declaration",
       fcState("writer_version = \"1.2.0\"\nreader_min_version = \"1.0.0\"\nreader_max_version = \"1.2.0\"\n"
               "migrate_entrypoint = \"migrate_v1\"\n"),
       {}, ""},
      {"unknown member", fcState("writer_version = \"1.0.0\"\nwriter = \"1.0.0\"\n"), {},
       R"(unknown field in x."zar.state": "writer")"},
      {"no writer", fcState("reader_min_version = \"1.0.0\"\n"), {}, R"(x."zar.state".writer_version is required)"},
      {"writer with a leading zero", fcState("writer_version = \"01.0.0\"\n"), {},
       R"(x."zar.state".writer_version must be SemVer 2.0)"},
      {"bad reader_min", fcState("writer_version = \"1.0.0\"\nreader_min_version = \"1.0\"\n"), {},
       R"(x."zar.state".reader_min_version must be SemVer 2.0)"},
      {"bad reader_max", fcState("writer_version = \"1.0.0\"\nreader_max_version = \"v1.0.0\"\n"), {},
       R"(x."zar.state".reader_max_version must be SemVer 2.0)"},
      {"min 1.10.0 above max 1.9.0 numerically",
       fcState("writer_version = \"1.0.0\"\nreader_min_version = \"1.10.0\"\nreader_max_version = \"1.9.0\"\n"), {},
       R"(x."zar.state".reader_min_version must be <= reader_max_version)"},
      {"pre-release minimum equals its release",
       fcState("writer_version = \"1.0.0\"\nreader_min_version = \"1.0.0-beta\"\nreader_max_version = \"1.0.0\"\n"), {},
       ""},
      {"migrate entrypoint with a slash", fcState("writer_version = \"1.0.0\"\nmigrate_entrypoint = \"a/b\"\n"), {},
       R"(x."zar.state".migrate_entrypoint has invalid shape)"},
      {"migrate entrypoint over 256 bytes",
       fcState("writer_version = \"1.0.0\"\nmigrate_entrypoint = \"" + std::string(257, 'm') + "\"\n"), {},
       R"(x."zar.state".migrate_entrypoint has invalid shape)"},
  };
  testing::RunManifestCases(cases);
}

TEST(ManifestFileRules, Inspectors) {
  const ManifestCase cases[] = {
      {"read_only and idempotent absent", kFcHead + kFcMetadataRequest + fcInspector(""), {}, ""},
      {"read_only true", kFcHead + kFcMetadataRequest + fcInspector("read_only = true\nidempotent = true\n"), {}, ""},
      {"read_only false", kFcHead + kFcMetadataRequest + fcInspector("read_only = false\n"), {},
       R"(inspector contribution "fonts" must be read_only)"},
      {"idempotent false", kFcHead + kFcMetadataRequest + fcInspector("idempotent = false\n"), {},
       R"(inspector contribution "fonts" must be idempotent)"},
      {"no metadata request", kFcHead + fcInspector(""), {},
       "project.metadata.read capability must be requested when inspector contributions are declared"},
      {"session instance though every inspector is sound",
       kFcHead + "[runtime]\ninstance = \"session\"\n" + kFcMetadataRequest + fcInspector(""), {},
       "runtime.instance must be call when inspector contributions are declared"},
      {"ids collide folded",
       kFcHead + kFcMetadataRequest + fcInspector("") +
           "[[contributions.inspectors]]\nid = \"Fonts\"\nentrypoint = \"i\"\naccept = { extensions = [\".otf\"] }\n",
       {}, R"(duplicate contribution id "Fonts" (inspector and inspector))"},
      {"no entrypoint", kFcHead + kFcMetadataRequest + "[[contributions.inspectors]]\nid = \"fonts\"\n", {},
       R"(inspector contribution "fonts" requires entrypoint)"},
      {"no accept rule", kFcHead + kFcMetadataRequest + "[[contributions.inspectors]]\nid = \"fonts\"\nentrypoint = \"i\"\n",
       {}, R"(inspector contribution "fonts" requires accept rule)"},
  };
  testing::RunManifestCases(cases);
}

TEST(ManifestFileRules, Converters) {
  const ManifestCase cases[] = {
      {"jpeg to png covered by .jpg and .png", fcConverters(R"([".jpg"])", R"([".png"])", fcConverter("j2p", "jpeg", "png")),
       {}, ""},
      {"heic not covered by .jpg", fcConverters(R"([".jpg"])", R"([".png"])", fcConverter("h2p", "heic", "png")), {},
       R"(converter contribution "h2p" source_format "heic" is not covered by project.files.read-selected scope.extensions)"},
      {"destination not covered", fcConverters(R"([".jpg"])", R"([".png"])", fcConverter("j2w", "jpeg", "webp")), {},
       R"(converter contribution "j2w" destination_format "webp" is not covered by project.files.create-output scope.extensions)"},
      {"an unknown format spelled by its extension",
       fcConverters(R"([".Qoi"])", R"([".png"])", fcConverter("q2p", "qoi", "png")), {}, ""},
      {"two webp to png hops name both converters",
       fcConverters(R"([".webp"])", R"([".png"])", fcConverter("first", "webp", "png") + fcConverter("second", "webp", "png")),
       {}, R"(duplicate converter hop "webp" -> "png" (contributions "first" and "second"))"},
      {"png to webp is another pair than webp to png",
       fcConverters(R"([".webp", ".png"])", R"([".png", ".webp"])",
                    fcConverter("w2p", "webp", "png") + fcConverter("p2w", "png", "webp")),
       {}, ""},
      {"same format both sides fails before coverage",
       fcConverters(R"([".jpg"])", R"([".jpg"])", fcConverter("p2p", "png", "png")), {},
       R"(converter contribution "p2p" source_format and destination_format must differ)"},
      {"capital letter in a format id",
       fcConverters(R"([".jpeg"])", R"([".png"])", fcConverter("cap", "Jpeg", "png")), {},
       R"(converter contribution "cap" source_format has invalid format id shape)"},
      {"destination shape", fcConverters(R"([".jpeg"])", R"([".png"])", fcConverter("bad", "jpeg", "p/ng")), {},
       R"(converter contribution "bad" destination_format has invalid format id shape)"},
      {"ids collide folded",
       fcConverters(R"([".jpg"])", R"([".png", ".gif"])", fcConverter("Conv", "jpeg", "png") + fcConverter("conv", "jpeg", "gif")),
       {}, R"(duplicate contribution id "conv" (converter and converter))"},
      {"no source format",
       fcConverters(R"([".jpg"])", R"([".png"])",
                    "[[contributions.converters]]\nid = \"c\"\nentrypoint = \"e\"\ndestination_format = \"png\"\n"),
       {}, R"(converter contribution "c" requires source_format)"},
      {"no read-selected request",
       kFcHead + fcGrant("project.files.create-output", R"([".png"])") + fcConverter("j2p", "jpeg", "png"), {},
       "project.files.read-selected capability must be requested when converter contributions are declared"},
      {"no create-output request",
       kFcHead + fcGrant("project.files.read-selected", R"([".jpg"])") + fcConverter("j2p", "jpeg", "png"), {},
       "project.files.create-output capability must be requested when converter contributions are declared"},
      {"wildcard read grant", fcConverters(R"(["*"])", R"([".png"])", fcConverter("j2p", "jpeg", "png")), {},
       "project.files.read-selected scope.extensions must not use wildcards for converter contributions"},
      {"session instance",
       fcConverters(R"([".jpg"])", R"([".png"])", "[runtime]\ninstance = \"session\"\n" + fcConverter("j2p", "jpeg", "png")),
       {}, "runtime.instance must be call when converter contributions are declared"},
  };
  testing::RunManifestCases(cases);
}

TEST(ManifestFileRules, ExtensionCoversFormat) {
  struct Cover {
    const char* extension;
    const char* format;
    bool covers;
  };
  const Cover cases[] = {
      {".jpg", "jpeg", true}, {".ogg", "vorbis", true}, {".m4v", "mp4", true}, {".PNG", "png", true},
      {".ogg", "ogg", true},  {".jpg", "jpg", true},    {".jpg", "png", false}, {".heic", "jpeg", false},
      {"png", "png", true},   {".jpg.", "jpeg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extensionCoversFormat(c.extension, c.format), c.covers) << c.extension << " " << c.format;
  }
}

TEST(ManifestFileRules, FilesWriteRequest) {
  const ManifestCase cases[] = {
      {"plain extensions", kFcHead + fcGrant("project.files.write", R"([".md", ".txt"])"), {}, ""},
      {"a wildcard beside .md", kFcHead + fcGrant("project.files.write", R"([".md", "*"])"), {},
       "project.files.write scope.extensions contains an invalid extension"},
      {"no extensions", kFcHead + "[[requests]]\ncapability = \"project.files.write\"\n", {},
       "project.files.write requires scope.extensions"},
      {"only empty texts", kFcHead + fcGrant("project.files.write", R"([""])"), {},
       "project.files.write requires scope.extensions"},
  };
  testing::RunManifestCases(cases);
}

const std::string kCeReadPdf = "[[requests]]\ncapability = \"project.files.read-selected\"\nscope = { extensions = [\".pdf\"] }\n";

std::string ceProvide(const std::string& ids) {
  return "[[requests]]\ncapability = \"project.catalogs.provide\"\nscope = { extractor_ids = " + ids + " }\n";
}

// One extractor; extra members are appended to its table.
std::string ceExtractor(const std::string& id, const std::string& extra = "", const std::string& accept = R"([".pdf"])") {
  return "[[contributions.catalog_extractors]]\nid = \"" + id +
         "\"\ntitle = \"Papers\"\nentrypoint = \"extract\"\noutput_schema = \"acme.paper\"\noutput_schema_version = 1\n"
         "processor_version = \"1\"\nmax_source_bytes = 1048576\nemits_items = true\nemits_passages = false\n"
         "display_fields = []\naccept = { extensions = " +
         accept + " }\n" + extra;
}

std::string ceField(const std::string& id) {
  return "[[contributions.catalog_extractors.display_fields]]\nid = \"" + id + "\"\nlabel = \"L\"\ntype = \"text\"\n";
}

std::string ceManifest(const std::string& rest) { return kFcHead + kCeReadPdf + ceProvide(R"(["papers"])") + rest; }

TEST(ManifestFileRules, CatalogExtractors) {
  const std::string no_fields = "[[contributions.catalog_extractors]]\nid = \"papers\"\ntitle = \"Papers\"\n"
                                "entrypoint = \"extract\"\nemits_items = true\naccept = { extensions = [\".pdf\"] }\n";
  const ManifestCase cases[] = {
      {"a granted extractor", ceManifest(ceExtractor("papers")), {}, ""},
      {"none with a session instance and no requests", kFcHead + "[runtime]\ninstance = \"session\"\n", {}, ""},
      {"an empty list", kFcHead + "[runtime]\ninstance = \"session\"\n[contributions]\ncatalog_extractors = []\n", {}, ""},
      {"session instance before any request",
       kFcHead + "[runtime]\ninstance = \"session\"\n" + ceExtractor("papers"), {},
       "catalog extractor contributions require runtime.instance = call"},
      {"neither request: read-selected first", kFcHead + ceExtractor("papers"), {},
       "project.files.read-selected must be requested for catalog extractor contributions"},
      {"no provide request", kFcHead + kCeReadPdf + ceExtractor("papers"), {},
       "project.catalogs.provide must be requested for catalog extractor contributions"},
      {"only a second provide request lists it",
       kFcHead + kCeReadPdf + ceProvide(R"(["other"])") + ceProvide(R"(["papers"])") + ceExtractor("papers"), {},
       R"(catalog extractor "papers" is outside project.catalogs.provide scope.extractor_ids)"},
      {"granted id twice", ceManifest(ceExtractor("papers") + ceExtractor("Papers")), {},
       R"(duplicate catalog extractor id "Papers")"},
      {"ungranted id twice: the first is outside",
       ceManifest(ceExtractor("books") + ceExtractor("books")), {},
       R"(catalog extractor "books" is outside project.catalogs.provide scope.extractor_ids)"},
      {"granted id matched folded", kFcHead + kCeReadPdf + ceProvide(R"(["Papers"])") + ceExtractor("papers"), {}, ""},
      {"accepted .PDF under a granted .pdf", ceManifest(ceExtractor("papers", "", R"([".PDF"])")), {}, ""},
      {"accepted .pdf under a granted .Pdf",
       kFcHead + "[[requests]]\ncapability = \"project.files.read-selected\"\nscope = { extensions = [\".Pdf\"] }\n" +
           ceProvide(R"(["papers"])") + ceExtractor("papers"),
       {}, ""},
      {"an extension outside the grant", ceManifest(ceExtractor("papers", "", R"([".pdf", ".Epub"])")), {},
       R"(catalog extractor "papers" accepts .Epub outside project.files.read-selected scope)"},
      {"no accepted extensions", ceManifest(ceExtractor("papers", "", R"([""])")), {},
       R"(catalog extractor "papers" must declare accepted extensions so read-selected scope can be checked)"},
      {"emits_items false though passages are emitted",
       ceManifest("[[contributions.catalog_extractors]]\nid = \"papers\"\nentrypoint = \"extract\"\nemits_items = false\n"
                  "emits_passages = true\naccept = { extensions = [\".pdf\"] }\n"),
       {}, R"(catalog extractor "papers" must emit items; passages must belong to an item)"},
      {"emits_items absent",
       ceManifest("[[contributions.catalog_extractors]]\nid = \"papers\"\nentrypoint = \"extract\"\n"
                  "accept = { extensions = [\".pdf\"] }\n"),
       {}, R"(catalog extractor "papers" must emit items; passages must belong to an item)"},
      {"entrypoint with a slash",
       ceManifest("[[contributions.catalog_extractors]]\nid = \"papers\"\nentrypoint = \"bin/x\"\nemits_items = true\n"
                  "accept = { extensions = [\".pdf\"] }\n"),
       {}, R"(catalog extractor "papers" has an invalid entrypoint)"},
      {"entrypoint absent",
       ceManifest("[[contributions.catalog_extractors]]\nid = \"papers\"\nemits_items = true\n"
                  "accept = { extensions = [\".pdf\"] }\n"),
       {}, R"(catalog extractor "papers" has an invalid entrypoint)"},
      {"display field id twice in one extractor", ceManifest(no_fields + ceField("title") + ceField("Title")), {},
       R"(catalog extractor "papers" has duplicate display field "Title")"},
      {"one field id in two extractors",
       kFcHead + kCeReadPdf + ceProvide(R"(["papers", "books"])") + no_fields + ceField("title") +
           "[[contributions.catalog_extractors]]\nid = \"books\"\nentrypoint = \"extract\"\nemits_items = true\n"
           "accept = { extensions = [\".pdf\"] }\n" +
           ceField("title"),
       {}, ""},
  };
  testing::RunManifestCases(cases);
}


// The manifest schema holds the shapes of these contributions; the rules above only see
// them broken by hand.
TEST(ManifestFileRules, SchemaShapes) {
  const std::string head = R"(schema = "zar.plugin/v1"
id = "demo.files"
name = "Files"
version = "1.0.0"
icon = "icon.svg"
tagline = "Files"
description = "Files."

[publisher]
name = "Demo"

[license]
expression = "MIT"
files = ["LICENSE"]

[compatibility]
zar = ">=1.0"
)";
  const std::string inspector = "\n[[contributions.inspectors]]\nid = \"fonts\"\ntitle = \"Fonts\"\nentrypoint = \"inspect\"\n"
                                "accept = { extensions = [\".ttf\"] }\n";
  const std::string converter = "\n[[contributions.converters]]\nid = \"j2p\"\ntitle = \"J\"\nentrypoint = \"convert\"\n"
                                "source_format = \"jpeg\"\ndestination_format = \"png\"\n";
  const std::string extractor = "\n" + ceExtractor("papers");
  // The extractor with one member's text swapped.
  auto extractorWith = [&](std::string_view from, std::string_view to) {
    std::string out = extractor;
    return out.replace(out.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {"all three",
       inspector + "read_only = true\nidempotent = true\nrecord_fields = { fontFamily = \"font.family\" }\n" + converter +
           "lossless = true\n" +
           extractorWith("display_fields = []", R"(display_fields = [{ id = "title", label = "Title", type = "text" }])"),
       true},
      {"inspector read_only false", inspector + "read_only = false\n", false},
      {"inspector record field not dotted", inspector + "record_fields = { fontFamily = \"family\" }\n", false},
      {"inspector record field unknown", inspector + "record_fields = { weight = \"font.weight\" }\n", false},
      {"inspector without accept",
       "\n[[contributions.inspectors]]\nid = \"fonts\"\ntitle = \"Fonts\"\nentrypoint = \"inspect\"\n", false},
      {"converter format in capitals",
       "\n[[contributions.converters]]\nid = \"j2p\"\ntitle = \"J\"\nentrypoint = \"convert\"\n"
       "source_format = \"Jpeg\"\ndestination_format = \"png\"\n",
       false},
      {"converter entrypoint with a slash",
       "\n[[contributions.converters]]\nid = \"j2p\"\ntitle = \"J\"\nentrypoint = \"bin/convert\"\n"
       "source_format = \"jpeg\"\ndestination_format = \"png\"\n",
       false},
      {"extractor emits_items false passes the schema", extractorWith("emits_items = true", "emits_items = false"), true},
      {"extractor with an unknown member", extractor + "language = \"en\"\n", false},
      {"extractor over 512 MiB", extractorWith("1048576", "536870913"), false},
      {"extractor accept with media types", "\n" + ceExtractor("papers", "", R"([".pdf"], media_types = ["a/b"])"), false},
      {"display field of unknown type",
       extractorWith("display_fields = []", R"(display_fields = [{ id = "year", label = "Y", type = "int" }])"), false},
      {"output schema without a dot", extractorWith("acme.paper", "acmepaper"), false},
  };
  testing::RunSchemaCases(head, std::span<const Case>(cases));
}

}  // namespace
}  // namespace zar::plugincontract::manifest
