// The catalogue data, model resolution, listing and removal over project folders.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "../support/tempdir.h"
#include "model_files.h"
#include "base/fsutil.h"
#include "embed/builtin.h"
#include "embed/model.h"
#include "models/models.h"
#include "vision/clip.h"
#include "vision/engine.h"

namespace zar::models {
namespace {

using fixtures::ZyrvecOf;

// Installs the image-text test graph with its tokenizer as the folder name.
void installCLIP(const zar::testing::TempDir& root, const std::string& name) {
  for (const char* f : {"model.onnx", "vocab.json", "merges.txt"}) {
    root.Write(".zevarizov/models/" + name + "/" + f,
               zar::testing::ReadFile(std::string(ZAR_VISION_NETS_DIR) + "/clip-model/" + f));
  }
}

bool isHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
}

TEST(ModelCatalogue, RowsOfTheDataFile) {
  struct Row {
    const char* name;
    const char* kind;
    int dim;
    const char* license;
    bool builtIn;
    int64_t bytes;
    size_t files;
  } want[] = {
      {"potion-base-8M", "static-text", 256, "MIT", true, 31457280, 0},
      {"potion-base-32M", "static-text", 512, "MIT", false, 126877696, 0},
      {"potion-multilingual-128M", "static-text", 256, "MIT", false, 536870912, 0},
      {"tinyclip", "image-text", 512, "MIT", false, 94371840, 3},
      {"mobilenet", "classifier", 1000, "Apache-2.0", false, 14246826, 1},
      {"places365", "classifier", 365, "Places365", false, 45445509, 1},
  };
  const std::vector<Entry>& rows = Catalogue();
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Entry& e = rows[i];
    EXPECT_EQ(e.Name, want[i].name);
    EXPECT_EQ(e.Kind, want[i].kind);
    EXPECT_EQ(e.Dim, want[i].dim);
    EXPECT_EQ(e.License, want[i].license);
    EXPECT_EQ(e.BuiltInFallback, want[i].builtIn);
    EXPECT_EQ(e.Bytes, want[i].bytes);
    EXPECT_EQ(e.Files.size(), want[i].files);
    // Every fetch is checked: a URL never goes without the publisher's digest, and
    // only ever over https.
    auto checked = [&](const std::string& url, const std::string& sha) {
      if (url.empty()) return;
      EXPECT_TRUE(base::HasPrefix(url, "https://")) << url;
      EXPECT_TRUE(isHex64(sha)) << e.Name << " " << url;
    };
    checked(e.SafetensorsURL, e.SafetensorsSHA);
    checked(e.VocabURL, e.VocabSHA);
    for (const File& f : e.Files) checked(f.URL, f.SHA);
    if (want[i].files == 0) {
      EXPECT_EQ(e.SafetensorsURL.empty(), e.VocabURL.empty()) << e.Name;
    }
  }
  EXPECT_EQ(rows[3].Files[0].Name, "model.onnx");
  EXPECT_EQ(rows[3].Files[0].Bytes, 94071688);
  EXPECT_EQ(rows[3].Files[1].Name, "vocab.json");
  EXPECT_EQ(rows[3].Files[2].Name, "merges.txt");
}

TEST(ModelCatalogue, DataFileHostsMakeHttpsURLs) {
  Result<std::vector<Entry>> rows = parseCatalogue(R"({"hosts":{"pub":"models.example","none":""},
    "models":[{"name":"a","dim":4,"host":"pub","safetensorsPath":"/a/model.safetensors","safetensorsSha256":"s",
               "vocabPath":"/a/vocab.txt","vocabSha256":"v"},
              {"name":"b","dim":2,"kind":"classifier","host":"none","files":[{"name":"model.onnx","path":"/b.onnx","sha256":"x"}]},
              {"name":"c","dim":4,"host":"pub","safetensorsPath":"/c/model.safetensors","safetensorsSha256":"s",
               "vocabPath":"/c/vocab.txt","note":"why"},
              {"name":"d","dim":2,"host":"pub","files":[{"name":"model.onnx","path":"/d/published.onnx"}]}]})");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].SafetensorsURL, "https://models.example/a/model.safetensors");
  EXPECT_EQ((*rows)[0].VocabURL, "https://models.example/a/vocab.txt");
  EXPECT_EQ((*rows)[1].Files[0].URL, "");
  // A file without a digest gets no URL, and half a static row is no download.
  EXPECT_EQ((*rows)[2].SafetensorsURL, "");
  EXPECT_EQ((*rows)[2].VocabURL, "");
  EXPECT_EQ((*rows)[2].Note, "why");
  EXPECT_EQ((*rows)[3].Files[0].URL, "");
  EXPECT_EQ((*rows)[3].Files[0].Published, "published.onnx");
  EXPECT_FALSE(parseCatalogue(R"({"hosts":{},"models":[{"name":"a","host":"nope"}]})"));
  EXPECT_FALSE(parseCatalogue(R"({"hosts":{"h":"evil.example/x?"},"models":[{"name":"a","host":"h"}]})"));
}

TEST(ModelLookup, NamesAndCase) {
  for (const char* name : {" built-in ", "", "built-in", "potion-base-8M", "\tpotion-base-8M\n"}) {
    std::optional<Entry> e = Lookup(name);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->Name, "potion-base-8M");
  }
  EXPECT_FALSE(Lookup("Potion-Base-8M"));
  EXPECT_FALSE(Lookup("nope"));
  EXPECT_EQ(Lookup("tinyclip")->Kind, "image-text");
}

TEST(ModelResolve, EncodersByName) {
  zar::testing::TempDir root;
  auto fails = [&](const std::string& name, const std::string& want) {
    Result<std::shared_ptr<embed::TextEncoder>> enc = ResolveEncoder(root.Path(), name);
    ASSERT_FALSE(enc) << name;
    EXPECT_TRUE(enc.error().Is(ErrUnknownModel)) << name;
    EXPECT_EQ(enc.error().Message(), want);
  };
  fails("mobilenet", "unknown model: mobilenet is a classifier");
  fails("tinyclip", "unknown model: tinyclip");
  fails("nope", "unknown model: nope");

  Result<std::shared_ptr<embed::TextEncoder>> builtIn = ResolveEncoder(root.Path(), "");
  ASSERT_TRUE(builtIn) << builtIn.error().Message();
  EXPECT_NE(dynamic_cast<embed::Static*>(builtIn->get()), nullptr);
  EXPECT_EQ((*builtIn)->Name(), "potion-base-8M");
  EXPECT_EQ((*builtIn)->Dim(), (*embed::BuiltIn())->Dim);

  // A classifier stays refused once installed; a model.zyrvec in "built-in" is never read.
  root.Write(".zevarizov/models/mobilenet/model.onnx", "graph");
  fails("mobilenet", "unknown model: mobilenet is a classifier");
  root.Write(".zevarizov/models/built-in/model.zyrvec", "damaged");
  Result<std::shared_ptr<embed::TextEncoder>> still = ResolveEncoder(root.Path(), " built-in ");
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_EQ((*still)->Dim(), (*embed::BuiltIn())->Dim);

  installCLIP(root, "tinyclip");
  Result<std::shared_ptr<embed::TextEncoder>> clip = ResolveEncoder(root.Path(), "tinyclip");
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_NE(dynamic_cast<vision::CLIP*>(clip->get()), nullptr);
  EXPECT_EQ((*clip)->Dim(), 512);
  EXPECT_EQ((*clip)->Name(), "tinyclip");
  // A hand-made image-text folder is a CLIP encoder of 512; a static one a Static.
  installCLIP(root, "mine");
  Result<std::shared_ptr<embed::TextEncoder>> mine = ResolveEncoder(root.Path(), "mine");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ((*mine)->Dim(), 512);
  EXPECT_NE(dynamic_cast<embed::ImageEncoder*>(mine->get()), nullptr);
  root.Write(".zevarizov/models/small/model.zyrvec", ZyrvecOf(4));
  Result<std::shared_ptr<embed::TextEncoder>> small = ResolveEncoder(root.Path(), "small");
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ((*small)->Dim(), 4);
  EXPECT_EQ(dynamic_cast<embed::ImageEncoder*>(small->get()), nullptr);
  (void)vision::Release(root.Path());
}

TEST(ModelResolve, StaticModels) {
  zar::testing::TempDir root;
  for (const char* name : {"a/b", "..", ".", "/abs", " "}) {
    Result<embed::ModelPtr> m = Resolve(root.Path(), name);
    if (std::string(name) == " ") {
      ASSERT_TRUE(m);  // empty after trimming: the built-in model
      continue;
    }
    ASSERT_FALSE(m) << name;
    EXPECT_TRUE(m.error().Is(ErrUnknownModel));
    EXPECT_EQ(m.error().Message(), std::string("unknown model: ") + name);
  }
  EXPECT_EQ(Path(root.Path(), "a/b"), "");
  EXPECT_EQ(Path(root.Path(), "x"), root.Path(".zevarizov/models/x/model.zyrvec"));

  // An installed copy wins over the built-in model; a damaged one is its own error.
  root.Write(".zevarizov/models/potion-base-8M/model.zyrvec", ZyrvecOf(4));
  Result<embed::ModelPtr> installed = Resolve(root.Path(), "potion-base-8M");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ((*installed)->Dim, 4);
  EXPECT_EQ((*installed)->Name, "potion-base-8M");
  root.Write(".zevarizov/models/potion-base-8M/model.zyrvec", "ZYRVEC01 but nothing else");
  Result<embed::ModelPtr> damaged = Resolve(root.Path(), "potion-base-8M");
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(damaged.error().Is(ErrUnknownModel));
}

TEST(ModelList, BuiltInCatalogueAndHandMadeRows) {
  zar::testing::TempDir root;
  const int builtInDim = (*embed::BuiltIn())->Dim;
  std::vector<Info> fresh = List(root.Path());
  auto note = [](const char* name) { return Lookup(name)->Note; };
  // Rows that cannot be downloaded say why; the built-in row says what it is.
  std::vector<Info> want = {
      {"potion-base-8M", builtInDim, "static-text", "built-in", kBuiltInLicense, true, false, 0, kBuiltInNote},
      {"potion-base-32M", 512, "static-text", "catalogue", "MIT", false, false, 126877696, note("potion-base-32M")},
      {"potion-multilingual-128M", 256, "static-text", "catalogue", "MIT", false, false, 536870912,
       note("potion-multilingual-128M")},
      {"tinyclip", 512, "image-text", "catalogue", "MIT", false, true, 94371840},
      {"mobilenet", 1000, "classifier", "catalogue", "Apache-2.0", false, true, 14246826},
      {"places365", 365, "classifier", "catalogue", "Places365", false, false, 45445509, note("places365")},
  };
  for (const Info& i : want) {
    if (!i.Download) {
      EXPECT_FALSE(i.Note.empty()) << i.Name;
    }
  }
  EXPECT_EQ(fresh, want);
  Result<std::string> json = json::Encode(fresh[0]);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"name":"potion-base-8M","dim":)" + std::to_string(builtInDim) +
                       R"(,"kind":"static-text","source":"built-in","license":"WordNet3.0","present":true,"download":false,"note":")" +
                       kBuiltInNote + R"("})");

  const std::string image = ZyrvecOf(4);
  root.Write(".zevarizov/models/potion-base-8M/model.zyrvec", image);
  root.Write(".zevarizov/models/hand/model.onnx", "graph");
  root.Write(".zevarizov/models/small/model.zyrvec", image);
  root.Write(".zevarizov/models/places365/model.onnx", "12345");
  root.Write(".zevarizov/models/not-a-folder", "x");
  std::vector<Info> rows = List(root.Path());
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], (Info{"potion-base-8M", 256, "static-text", "disk", "MIT", true, true, int64_t(image.size())}));
  EXPECT_EQ(rows[5], (Info{"places365", 365, "classifier", "disk", "Places365", true, false, 5}));
  EXPECT_EQ(rows[6], (Info{"hand", 0, "", "disk", "", true, false, 0}));
  EXPECT_EQ(rows[7], (Info{"small", 4, "", "disk", "", true, false, int64_t(image.size())}));
}

TEST(ModelList, ClassifiersKeyAndRemove) {
  zar::testing::TempDir root;
  EXPECT_EQ(ClassifiersKey(root.Path()), "");
  root.Write(".zevarizov/models/places365/model.onnx", "g");
  EXPECT_EQ(ClassifiersKey(root.Path()), "places365");
  root.Write(".zevarizov/models/mobilenet/model.onnx", "g");
  EXPECT_EQ(ClassifiersKey(root.Path()), "mobilenet,places365");
  std::vector<Entry> on = OnDiskClassifiers(root.Path());
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].Name, "places365");
  EXPECT_EQ(on[1].Name, "mobilenet");
  EXPECT_TRUE(OnDisk(root.Path(), "mobilenet"));
  EXPECT_FALSE(OnDisk(root.Path(), "tinyclip"));

  root.Write(".zevarizov/models/file-not-folder", "x");
  for (const char* name : {"built-in", " built-in ", "", "nope", "file-not-folder", "../x"}) {
    Status st = Remove(root.Path(), name);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrUnknownModel)) << name << ": " << st.error().Message();
  }
  EXPECT_EQ(Remove(root.Path(), " built-in ").error().Message(), "unknown model: built-in");
  ASSERT_TRUE(Remove(root.Path(), "mobilenet"));
  EXPECT_FALSE(base::Exists(root.Path(".zevarizov/models/mobilenet")));
  EXPECT_EQ(ClassifiersKey(root.Path()), "places365");
  EXPECT_TRUE(base::Exists(root.Path(".zevarizov/models/file-not-folder")));
}

}  // namespace
}  // namespace zar::models
