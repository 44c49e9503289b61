#include "doctypes/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "doctypes/ensure.h"
#include "embedded/embedded.h"

namespace zar::doctypes {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  void TearDown() override { SetPluginWidgetIDs({}); }
  void Put(const std::string& rel, std::string_view text) { temp_.Write("_zar/types/" + rel, text); }
  // A complete project-only type whose type.toml is type_toml.
  void PutType(const std::string& id, const std::string& type_toml) {
    Put(id + "/type.toml", type_toml);
    Put(id + "/schema.toml", "[field.title]\nkind = \"string\"\n");
    Put(id + "/listing.toml", "# none\n");
    Put(id + "/editor.toml", "# none\n");
    Put(id + "/starter.json", "{}");
    Put(id + "/templates/full.html", "f");
  }
  std::string LoadError() {
    auto reg = Load(root_);
    return reg ? std::string("ok") : reg.error().Message();
  }
  // The error of reading the definitions, which must be the one Load gives.
  std::string ReadError() {
    auto defs = ReadDefinitions(root_);
    return defs ? std::string("ok") : defs.error().Message();
  }
  zar::testing::TempDir temp_{"zar-types-"};
  std::string root_ = temp_.Path();
};

std::vector<std::string> Ids(const Registry& reg) {
  std::vector<std::string> out;
  for (const Type* t : reg.All()) out.push_back(t->ID);
  return out;
}

TEST_F(RegistryTest, BuiltinSet) {
  auto reg = Load("");
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  std::vector<std::string> want = {"article", "event", "location", "meta", "note"};
  EXPECT_EQ(Ids(*reg), want);
  EXPECT_EQ(DefaultIDs(), want);
  EXPECT_EQ(reg->Exts(), (std::vector<std::string>{".article", ".event", ".location", ".meta", ".note"}));

  auto note = json::Encode(reg->Get(" note ")->Info());
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note,
            R"({"id":"note","extension":".note","label":"Notes","tab":true,"enabled":true,"titleField":"title",)"
            R"("bodyField":"body","hasBlocks":false,"columns":["title","modified"],"facets":[],"sort":"modified",)"
            R"("noneToken":"_none","labels":{"file":"File","modified":"Modified","title":"Note"},)"
            R"("editor":[{"key":"title","widget":"string"},{"key":"body","widget":"text"}],"roles":["full"],)"
            R"("fields":[{"key":"body","kind":"markdown"},{"key":"title","kind":"string","required":true}]})")
      << *note;
  const Type* article = reg->Get("article");
  EXPECT_TRUE(article->HasBlocks());
  EXPECT_EQ(article->Roles, (std::vector<std::string>{"full", "full-alt", "card", "feature", "icon", "canvas"}));
  EXPECT_TRUE(article->Info().BodyField.empty());
  const Type* event = reg->Get("event");
  bool place = false;
  for (const EditorField& e : event->Editor) {
    if (e.Key == "place") {
      place = true;
      EXPECT_EQ(e.Widget, "file-ref");
      EXPECT_EQ(e.RefType, "location");
    }
  }
  EXPECT_TRUE(place);
  for (const Type* t : reg->All()) EXPECT_EQ(*t->NormalizeRole(""), "full") << t->ID;
  EXPECT_EQ(reg->Get("note")->StarterBytes().back(), '}');
}

TEST_F(RegistryTest, MatchAndByExt) {
  auto reg = Load("");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->Match("a/b.tar.NOTE"), reg->Get("note"));
  EXPECT_EQ(reg->Match(".note"), reg->Get("note"));
  EXPECT_EQ(reg->Match("a.d/readme"), nullptr);
  EXPECT_EQ(reg->Match("a.note\\readme"), nullptr);
  EXPECT_EQ(reg->ByExt("note"), reg->Get("note"));
  EXPECT_EQ(reg->ByExt(""), nullptr);
  EXPECT_EQ(reg->Get("nope"), nullptr);
}

TEST_F(RegistryTest, ProjectOverridesFileByFile) {
  Put("note/listing.toml", "  \n");
  Put("note/templates/card.html", "<p>{{title}}</p>");
  Put("note/templates/Big.html", "x");
  Put("note/templates/sub/x.html", "ignored");
  ASSERT_TRUE(base::MkdirAll(root_ + "/_zar/types/note/templates/dir.html").has_value());
  auto reg = Load(root_);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  const Type* note = reg->Get("note");
  EXPECT_EQ(note->Roles, (std::vector<std::string>{"full", "card", "Big"}));
  EXPECT_EQ(note->Sort, "modified");  // built-in listing
  EXPECT_EQ(*note->NormalizeRole(" CARD "), "card");
  EXPECT_EQ(note->NormalizeRole("big").error().Message(), "unknown note template \"big\"");
  EXPECT_EQ(NormalizeRole(nullptr, "").error().Message(), "unknown type");
  // Templates are read again at each call.
  Put("note/templates/card.html", "<p>new</p>");
  EXPECT_EQ(*note->Template("card"), "<p>new</p>");
}

TEST_F(RegistryTest, BadDefinitions) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  const std::string schema = "[field.title]\nkind = \"string\"\n";
  std::vector<Case> cases = {
      {"missing type.toml", {{"recipe/schema.toml", schema}}, "doctypes recipe: missing type.toml"},
      {"two dots", {{"recipe/type.toml", "extension = \".a.b\"\n"}}, "doctypes recipe: bad extension \".a.b\""},
      {"no dot", {{"recipe/type.toml", "extension = \"rcp\"\n"}}, "doctypes recipe: bad extension \"rcp\""},
      {"id case", {{"note/type.toml", "id = \"Note\"\nextension = \".note\"\n"}},
       "doctypes note: id \"Note\" does not match folder"},
      {"wrong toml type", {{"note/type.toml", "tab = \"yes\"\nextension = \".note\"\n"}},
       "doctypes note: type.toml: toml: line 1 (key \"tab\"): incompatible types: TOML value has type string; "
       "destination has type boolean"},
      {"unknown kind", {{"note/schema.toml", "[field.title]\nkind = \"colour\"\n"}},
       "doctypes note: unknown field kind \"colour\""},
      {"no kind", {{"note/schema.toml", "[field.title]\nrequired = true\n"}}, "doctypes note: unknown field kind \"\""},
      {"title not a field", {{"note/schema.toml", "title_field = \"name\"\n[field.body]\nkind = \"text\"\n"}},
       "doctypes note: title_field \"name\" is not a field"},
      {"markdown widget", {{"note/editor.toml", "order = [\"body\"]\n[widget.body]\ntype = \"markdown\"\n"}},
       "doctypes note: unknown widget \"markdown\""},
      {"block kind", {{"note/schema.toml", schema + "[[block]]\nkind = \"image\"\n"}},
       "doctypes note: unknown block kind \"image\""},
      {"oversized toml", {{"note/type.toml", std::string(300000, '#')}},
       "doctypes note: type.toml larger than 262144 bytes"},
  };
  for (auto [id, want] : {std::pair{"recipe", "doctypes: extension .note used by \"note\" and \"recipe\""},
                          {"aaa", "doctypes: extension .note used by \"aaa\" and \"note\""}}) {
    (void)base::RemoveAll(root_ + "/_zar");
    PutType(id, "extension = \".note\"\n");
    EXPECT_EQ(LoadError(), want);
    EXPECT_EQ(ReadError(), want);
  }
  // Reading the definitions parses only the files that differ from the built-in ones:
  // a bad file beside a copied one, and the first of two bad files, fail as in Load.
  cases.push_back({"bad editor after a copied schema",
                   {{"note/schema.toml", std::string(*embedded::Find("defaults/types/note/schema.toml"))},
                    {"note/editor.toml", "order = [\"title\"]\n[widget.title]\ntype = \"dial\"\n"}},
                   "doctypes note: unknown widget \"dial\""});
  cases.push_back({"schema fails before a bad listing",
                   {{"note/schema.toml", "title_field = 1\n"}, {"note/listing.toml", "sort = ["}},
                   "doctypes note: schema.toml: toml: line 1 (key \"title_field\"): incompatible types: TOML value "
                   "has type integer; destination has type string"});
  cases.push_back({"oversized template", {{"note/templates/full.html", std::string(300000, 'x')}},
                   "doctypes note: templates/full.html larger than 262144 bytes"});
  cases.push_back({"blank template of a project role", {{"note/templates/strip.html", "  \n"}},
                   "doctypes note: missing templates/strip.html"});
  for (const Case& c : cases) {
    (void)base::RemoveAll(root_ + "/_zar");
    for (const auto& [rel, text] : c.files) Put(rel, text);
    EXPECT_EQ(LoadError(), c.want) << c.name;
    EXPECT_EQ(ReadError(), c.want) << c.name;
  }
}

// What ReadDefinitions read is what Build gives, whatever the files hold by then: the
// registry is the one Load gave when the files were read.
TEST_F(RegistryTest, DefinitionsBuildTheRegistryLoadGives) {
  ASSERT_TRUE(Ensure(root_).has_value());
  Put("note/listing.toml", "sort = \"title\"\n[labels]\ntitle = \"Heading\"\n");
  Put("note/templates/card.html", "<p>{{title}}</p>");
  Put("event/schema.toml", "  \n");
  Put("recipe/type.toml", "extension = \".rcp\"\n");
  Put("recipe/schema.toml",
      "title_field = \"name\"\n[field.name]\nkind = \"string\"\n[field.body]\nkind = \"markdown\"\n");
  Put("recipe/listing.toml", "columns = [\"name\"]\n");
  Put("recipe/editor.toml", "order = [\"name\", \"body\"]\n");
  Put("recipe/starter.json", "{\"name\": \"\"}");
  Put("recipe/templates/icon.html", "i");
  auto defs = ReadDefinitions(root_);
  ASSERT_TRUE(defs.has_value()) << defs.error().Message();
  auto want = Load(root_);
  ASSERT_TRUE(want.has_value()) << want.error().Message();
  auto describe = [](const Registry& reg) {
    std::string out = reg.Root() + "\n";
    for (const Type* t : reg.All()) {
      out += *json::Encode(t->Info()) + "\n" + t->StarterBytes() + "\n";
      for (const std::string& role : t->Roles) out += role + "=" + *t->Template(role) + "\n";
    }
    return out;
  };
  // Changed after the read: the built registry keeps what was read.
  Put("note/listing.toml", "sort = \"modified\"\n");
  Put("recipe/type.toml", "extension = \".note\"\n");
  Put("event/schema.toml", "[field.title]\nkind = \"colour\"\n");
  auto built = defs->Build();
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(describe(*built), describe(*want));
  EXPECT_EQ(built->Get("note")->Sort, "title");
  EXPECT_EQ(built->Get("recipe")->Extension, ".rcp");
  EXPECT_EQ(built->Exts(), want->Exts());
  EXPECT_EQ(built->Match("a/b.RCP")->ID, "recipe");
}

TEST_F(RegistryTest, LenientDefinitions) {
  Put("recipe/type.toml", "extension = \"  .RCP \"\n");
  Put("recipe/schema.toml",
      "title_field = \"name\"\n[field.name]\nkind = \" string \"\n[field.body]\nkind = \"markdown\"\n");
  Put("recipe/listing.toml", "x = 1\n");
  Put("recipe/editor.toml", "order = [\"name\", \"name\", \"extra\", \"body\"]\n");
  Put("recipe/starter.json", "  {\"name\": \"x\"}\n" + std::string(300000, ' '));
  Put("recipe/templates/card.html", "c");
  Put("recipe/templates/icon.html", "i");
  PutType("dot", "extension = \".\"\n");
  auto reg = Load(root_);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  const Type* r = reg->Get("recipe");
  EXPECT_EQ(r->Extension, ".rcp");
  EXPECT_EQ(r->Label, "Recipe");
  EXPECT_EQ(r->Fields[1].Kind, "string");
  ASSERT_EQ(r->Editor.size(), 3u);
  EXPECT_EQ(r->Editor[1].Widget, "string");  // "extra" is no field
  EXPECT_EQ(r->Editor[2].Widget, "text");    // markdown edits as text
  EXPECT_EQ(r->StarterBytes(), "{\"name\": \"x\"}");
  EXPECT_EQ(*r->NormalizeRole(""), "card");
  EXPECT_EQ(r->LabelFor("geom_type"), "Geom_type");
  EXPECT_FALSE(r->Info().Columns.has_value());
  EXPECT_EQ(reg->Get("dot")->Extension, ".");
}

TEST_F(RegistryTest, PluginWidgets) {
  Put("note/editor.toml", "order = [\"body\"]\n[widget.body]\ntype = \"plugin:p:widget:w\"\n");
  EXPECT_EQ(LoadError(), "doctypes note: unknown widget \"plugin:p:widget:w\"");
  SetPluginWidgetIDs({" plugin:p:widget:w ", "  "});
  EXPECT_TRUE(KnownWidget("plugin:p:widget:w"));
  EXPECT_EQ(LoadError(), "ok");
  SetPluginWidgetIDs({});
  EXPECT_EQ(LoadError(), "doctypes note: unknown widget \"plugin:p:widget:w\"");
}

TEST_F(RegistryTest, CatalogIdentity) {
  auto empty = CatalogIdentity(root_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, base::Sha256Hex(R"({"files":null})"));
  Put("note/type.toml", "x");
  auto one = CatalogIdentity(root_);
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(*one, *empty);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/_zar/types/note/type.toml").c_str(), times, 0), 0);
  EXPECT_EQ(*CatalogIdentity(root_),
            base::Sha256Hex(R"({"files":[{"path":"note/type.toml","size":1,"mod":"2023-11-14T22:13:20.5Z"}]})"));
  SetPluginWidgetIDs({"b", "a"});
  EXPECT_EQ(*CatalogIdentity(root_),
            base::Sha256Hex(R"({"files":[{"path":"note/type.toml","size":1,"mod":"2023-11-14T22:13:20.5Z"}],)"
                            R"("widgets":["a","b"]})"));
}

TEST_F(RegistryTest, WriteEnabled) {
  ASSERT_TRUE(WriteEnabled(root_, "note", false).has_value());
  auto text = base::ReadFileLimited(root_ + "/_zar/types/note/type.toml", 1 << 16);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "id = \"note\"\nextension = \".note\"\nlabel = \"Notes\"\ntab = true\nenabled = false\n"
            "starter = \"starter.json\"\n");
  auto reg = Load(root_);
  ASSERT_TRUE(reg.has_value());
  EXPECT_FALSE(reg->Get("note")->Enabled);
  EXPECT_EQ(WriteEnabled(root_, "   ", true).error().Message(), "doctypes: empty id");
  for (const char* bad : {"../x", "a/b", ".."}) {
    EXPECT_FALSE(WriteEnabled(root_, bad, true).has_value()) << bad;
  }
  EXPECT_FALSE(base::Exists(root_ + "/_zar/x"));
}

TEST_F(RegistryTest, EnsuredProjectLoadsAndBlankFileFallsBack) {
  ASSERT_TRUE(Ensure(root_).has_value());
  Put("note/schema.toml", "");
  ASSERT_TRUE(Ensure(root_).has_value());
  EXPECT_EQ(*base::ReadFileLimited(root_ + "/_zar/types/note/schema.toml", 10), "");
  auto reg = Load(root_);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->Get("note")->BodyField, "body");
  EXPECT_EQ(Ids(*reg).size(), 5u);
}

}  // namespace
}  // namespace zar::doctypes
