// Zero-shot labels: the phrase vocabulary and its file, the class-name lists, and label
// runs over the tiny test classifiers, the image-text test graph and the stand-in helper
// module, with their gates, incremental behaviour, stored rows and tags.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "../support/env.h"
#include "app/errors.h"
#include "app/tags/project_tags.h"
#include "app/vectors/labels.h"
#include "app/vectors/project_vectors.h"
#include "base/strings.h"
#include "embed/encode.h"
#include "media/codecs.h"
#include "project_fixture.h"
#include "vectors/store.h"
#include "vision/classes.h"
#include "vision/clip.h"
#include "vision/engine.h"
#include "vision/raster.h"

namespace zar::app::testing {
namespace {

using namespace std::chrono_literals;

// A picture of w x h whose colours follow seed, so that different seeds classify apart.
std::string Picture(int seed, bool jpeg = false, int w = 48, int h = 40) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = int64_t(w) * 4;
  img.Pix.resize(size_t(img.Stride) * size_t(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Pix.data() + size_t(y) * size_t(img.Stride) + size_t(x) * 4;
      p[0] = uint8_t((x * 5 + seed * 71) & 0xff);
      p[1] = uint8_t((y * 7 + seed * 29) & 0xff);
      p[2] = uint8_t(((x ^ y) * 3 + seed * 113) & 0xff);
      p[3] = 255;
    }
  }
  Result<std::string> out = jpeg ? media::EncodeJPEG(img, 90) : media::EncodePNG(img);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : std::string();
}

std::string CaptureStderrOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// Names of a phrase list, for short comparisons.
std::vector<std::string> Names(const std::vector<phrase>& list) {
  std::vector<std::string> out;
  for (const phrase& p : list) out.push_back(p.name);
  return out;
}

class PhrasesFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov"))); }
  void Write(std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root_, ".zevarizov/phrases.txt"), text));
  }
  zar::testing::TempDir temp_{"zar-phrases-"};
  std::string root_ = temp_.Path();
};

TEST_F(PhrasesFile, GrammarAndTheListInEffect) {
  const std::vector<phrase>& builtin = builtinPhrases();
  ASSERT_EQ(builtin.size(), 107u);
  EXPECT_EQ(builtin[0], (phrase{"people", "a photo of people"}));
  EXPECT_EQ(builtin[2], (phrase{"crowd", "a photo of a crowd"}));
  EXPECT_EQ(builtin[38], (phrase{"living room", "a photo of a living room"}));
  EXPECT_EQ(builtin[106], (phrase{"cloud", "a photo of clouds"}));
  EXPECT_EQ(resolvePhrases(root_), builtin);  // no file, no message

  const std::string longName(81, 'a');
  struct Case {
    const char* what;
    std::string text;
    size_t size;
    std::vector<phrase> tail;  // the last phrases of the list
    std::string err;
  } cases[] = {
      {"a new phrase", "wombat\n", 108, {{"wombat", "a photo of wombat"}}, ""},
      // A built-in name given alone takes the file's prompt, in place.
      {"a built-in name", "dog\n", 107, {{"cloud", "a photo of clouds"}}, ""},
      {"a changed prompt", "sky\ta clear blue sky\n", 107, {{"cloud", "a photo of clouds"}}, ""},
      {"a replacing comment", "# Replace\nfox\nowl\tan owl at dusk\n", 2,
       {{"fox", "a photo of fox"}, {"owl", "an owl at dusk"}}, ""},
      {"a replacing first line", "# my phrases\n\nREPLACE\nfox\nowl\n", 2,
       {{"fox", "a photo of fox"}, {"owl", "a photo of owl"}}, ""},
      {"replace after a phrase", "fox\nreplace\n", 109, {{"fox", "a photo of fox"}, {"replace", "a photo of replace"}}, ""},
      {"replace after a directive", "replace\nreplace\n", 1, {{"replace", "a photo of replace"}}, ""},
      {"nothing usable replaces nothing", "replace\nbad.name\nx/y\n" + longName + "\n", 107,
       {{"cloud", "a photo of clouds"}},
       "zar: phrases.txt: skip \"bad.name\"\nzar: phrases.txt: skip \"x/y\"\nzar: phrases.txt: skip \"" + longName +
           "\"\n"},
      {"a repeated name", "replace\ncat\tfirst\nmoon\ncat\tsecond\n", 2,
       {{"cat", "second"}, {"moon", "a photo of moon"}}, ""},
      {"blanks and carriage returns", "replace\r\n  fox  \r\nowl \t an owl \r\n", 2,
       {{"fox", "a photo of fox"}, {"owl", "an owl"}}, ""},
      {"a tab with nothing after it", "replace\nfox\t \t\n", 1, {{"fox", "a photo of fox"}}, ""},
      {"a too long line ends the reading", "replace\nfox\n" + std::string(65536, 'x') + "\nowl\n", 1,
       {{"fox", "a photo of fox"}}, ""},
      {"a line just short of the limit is read", "replace\nfox\n" + std::string(65535, 'x') + "\nowl\n", 2,
       {{"fox", "a photo of fox"}, {"owl", "a photo of owl"}}, "zar: phrases.txt: skip \"" + std::string(65535, 'x') + "\"\n"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    std::vector<phrase> got;
    const std::string err = CaptureStderrOf([&] { got = resolvePhrases(root_); });
    ASSERT_EQ(got.size(), c.size) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    std::vector<phrase> tail(got.end() - long(c.tail.size()), got.end());
    EXPECT_EQ(tail, c.tail) << c.what;
  }
  // A changed prompt stays where the phrase was.
  Write("sky\ta clear blue sky\ndog\n");
  std::vector<phrase> changed = resolvePhrases(root_);
  EXPECT_EQ(changed[12], (phrase{"sky", "a clear blue sky"}));
  EXPECT_EQ(changed[61], (phrase{"dog", "a photo of dog"}));
  EXPECT_EQ(Names(changed), Names(builtin));

  // An unreadable file: the built-in list and the reason.
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, ".zevarizov/phrases.txt")));
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov/phrases.txt")));
  std::vector<phrase> got;
  const std::string err = CaptureStderrOf([&] { got = resolvePhrases(root_); });
  EXPECT_EQ(got, builtin);
  EXPECT_TRUE(base::HasPrefix(err, "zar: phrases.txt: ")) << err;
}

TEST(LabelVocabulary, NamesHashesAndKnownLabels) {
  struct Name {
    std::string name;
    bool valid;
  } names[] = {
      {"living room", true}, {"close-up", true},   {"snake_case", true},       {"кошка", true},
      {"数字123", true},     {"x", true},          {std::string(80, 'n'), true}, {std::string(81, 'n'), false},
      {"", false},           {"a.b", false},       {"a/b", false},              {"tab\there", false},
      {"\xff", false},       {"a!", false},
  };
  for (const Name& n : names) EXPECT_EQ(validPhraseName(n.name), n.valid) << n.name;

  std::vector<phrase> swapped = builtinPhrases();
  std::swap(swapped[3], swapped[4]);
  const std::string h = phrasesHash(builtinPhrases());
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(h, phrasesHash(swapped));
  EXPECT_EQ(h, phrasesHash(builtinPhrases()));
  // The zero bytes keep a name's end apart from its prompt's start.
  EXPECT_NE(phrasesHash({{"ab", "c"}}), phrasesHash({{"a", "bc"}}));
  EXPECT_EQ(phrasesHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  zar::testing::TempDir temp("zar-known-");
  ASSERT_TRUE(base::MkdirAll(base::Join(temp.Path(), ".zevarizov")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(temp.Path(), ".zevarizov/phrases.txt"), "wombat\n"));
  const std::string root = temp.Path();
  EXPECT_TRUE(knownLabelName(root, "Chihuahua"));
  EXPECT_FALSE(knownLabelName(root, "chihuahua"));
  EXPECT_FALSE(knownLabelName(root, " Chihuahua"));
  EXPECT_TRUE(knownLabelName(root, "wombat"));
  EXPECT_TRUE(knownLabelName(root, "living room"));
  EXPECT_FALSE(knownLabelName(root, "zen_garden"));  // this build carries no Places365 list
  {
    std::vector<std::string> places(365, "somewhere");
    places[364] = "zen_garden";
    Places365ForTest list(places);
    EXPECT_TRUE(knownLabelName(root, "zen_garden"));
  }
  EXPECT_FALSE(knownLabelName(root, "zen_garden"));
}

// The class names of the first noun sense of each WordNet synset, as the lexical
// database Debian installs writes them.
std::set<std::string> WordNetNounHeads() {
  std::set<std::string> out;
  std::ifstream in("/usr/share/wordnet/data.noun");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ') continue;
    std::vector<std::string> f = base::Split(line, " ");
    if (f.size() < 5) continue;
    std::string w = f[4];
    std::replace(w.begin(), w.end(), '_', ' ');
    if (size_t p = w.find('('); p != std::string::npos && w.back() == ')') w.resize(p);
    out.insert(w);
  }
  return out;
}

TEST(LabelVocabulary, ImageNetClassesAreWordNetHeads) {
  std::span<const std::string> names = imagenetClasses();
  ASSERT_EQ(names.size(), 1000u);
  const std::pair<size_t, const char*> anchors[] = {{0, "tench"},    {1, "goldfish"},     {2, "great white shark"},
                                                    {134, "crane"},  {151, "Chihuahua"}, {517, "crane"},
                                                    {638, "maillot"}, {639, "maillot"},   {999, "toilet tissue"}};
  for (auto [i, name] : anchors) EXPECT_EQ(names[i], name) << i;
  const std::set<std::string> heads = WordNetNounHeads();
  ASSERT_GT(heads.size(), 50000u) << "wordnet-base is not installed";
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(heads.contains(names[i])) << i << " " << names[i];
}

TEST(LabelVocabulary, Places365CategoriesWhereTheBuildHasThem) {
  std::span<const std::string> names = places365Classes();
  if (names.empty()) GTEST_SKIP() << "this build carries no Places365 list";
  ASSERT_EQ(names.size(), 365u);
  EXPECT_EQ(names[0], "airfield");
  EXPECT_EQ(names[8], "apartment_building_outdoor");
  EXPECT_EQ(names[364], "zen_garden");
}

TEST(LabelRows, RankingAndTheStoredForm) {
  const std::vector<phraseVec> vecs = {
      {"b", "pb", {1, 0}}, {"a", "pa", {1, 0}}, {"c", "pc", {0, 1}}, {"d", "pd", {-1, 0}}, {"wide", "pw", {1, 0, 0}},
  };
  std::vector<PhraseScore> top = rankPhrases({2, 0}, vecs, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0], (PhraseScore{"a", "pa", 1, 0, ""}));  // equal scores by name
  EXPECT_EQ(top[1].Name, "b");
  EXPECT_EQ(top[2].Name, "c");
  EXPECT_DOUBLE_EQ(top[2].Distance, 1);
  EXPECT_EQ(rankPhrases({2, 0}, vecs, 10).size(), 4u);  // the other width is left out
  EXPECT_TRUE(rankPhrases({}, vecs, 3).empty());
  EXPECT_TRUE(rankPhrases({1, 0}, vecs, 0).empty());

  const base::Time t = base::Time::FromUnix(1700000000, 5);
  std::map<std::string, labelRaster> rasters = {{"@home/a.png", {"@home/a.png", t, 42}}};
  std::map<std::string, std::vector<PhraseScore>> by_path = {
      {"@home/a.png",
       {{"x", "px", 0.9, 0.1, ""}, {"y", "py", 0.8, 0.2, ""}, {"Chihuahua", "imagenet", 0.5, 0.5, "imagenet"},
        {"z", "pz", 0.1, 0.9, ""}}},
  };
  std::vector<vectors::LabelScore> rows = storeScoresFromByPath(by_path, rasters);
  ASSERT_EQ(rows.size(), 4u);
  const std::pair<std::string, int64_t> want[] = {{"clip", 0}, {"clip", 1}, {"imagenet", 0}, {"clip", 2}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Source, want[i].first) << i;
    EXPECT_EQ(rows[i].Rank, want[i].second) << i;
    EXPECT_EQ(rows[i].Mtime, t);
    EXPECT_EQ(rows[i].Size, 42);
  }
  rows.push_back(vectors::LabelScore{"@home/other/b.png", "imagenet", 0, "goldfish", "imagenet", 0.7, 0.3, t, 1});
  rows.push_back(vectors::LabelScore{"@home/A.png", "helper", 0, "h", "", 2, 0, t, 1});
  std::vector<FileLabel> files = fileLabelsFromStore(rows, "");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Path, "@home/A.png");
  EXPECT_EQ(files[1].Path, "@home/a.png");
  // By source, then rank.
  std::vector<std::string> order;
  for (const PhraseScore& s : files[1].Labels) order.push_back(s.Source + ":" + s.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"clip:x", "clip:y", "clip:z", "imagenet:Chihuahua"}));
  std::vector<FileLabel> inOther = fileLabelsFromStore(rows, "other");
  ASSERT_EQ(inOther.size(), 1u);
  EXPECT_EQ(inOther[0].Path, "@home/other/b.png");
  EXPECT_EQ(json::Encode(inOther[0]).value(),
            "{\"path\":\"@home/other/b.png\",\"labels\":[{\"name\":\"goldfish\",\"prompt\":\"imagenet\",\"score\":0.7,"
            "\"distance\":0.3,\"source\":\"imagenet\"}]}");
}

class LabelRuns : public ProjectTest {
 protected:
  void TearDown() override {
    ProjectTest::TearDown();
    (void)vision::Release(root_);
  }
  // A tiny test classifier for 224 x 224 pictures installed under name.
  void InstallNet(const std::string& name, const std::string& net) {
    WriteFile(base::Join(root_, ".zevarizov/models", name, "model.onnx"),
              zar::testing::ReadFile(std::string(ZAR_VISION_NETS_DIR) + "/installable/" + net + "/model.onnx"));
  }
  void InstallCLIP(const std::string& name) {
    for (const char* f : {"model.onnx", "vocab.json", "merges.txt"}) {
      WriteFile(base::Join(root_, ".zevarizov/models", name, f),
                zar::testing::ReadFile(std::string(ZAR_VISION_NETS_DIR) + "/clip-model/" + f));
    }
  }
  void Rescan() {
    auto [totals, st] = engine_->Index().ScanVolumeWithOptions(Bg(), "home");
    ASSERT_TRUE(st) << st.error().Message();
  }
  // One run on this thread.
  Result<std::vector<FileLabel>> Run(const std::string& id, bool rebuild = false) {
    EXPECT_TRUE(engine_->Vectors().beginLabel(id));
    return engine_->Vectors().runLabelVectors(Bg(), id, rebuild);
  }
  std::vector<FileLabel> MustRun(const std::string& id, bool rebuild = false) {
    Result<std::vector<FileLabel>> r = Run(id, rebuild);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<FileLabel>{};
  }
  std::string TextIndex(const std::string& folder = "") {
    Result<vectors::Meta> m = engine_->Vectors().CreateVectorIndex(Bg(), folder, "", "");
    EXPECT_TRUE(m) << m.error().Message();
    return m ? m->ID : std::string();
  }
  uint64_t Exchanges() { return vision::For(engine_->core().Root)->Exchanges(); }
  // The labels of each path, as "source:name" texts.
  static std::map<std::string, std::vector<std::string>> Summary(const std::vector<FileLabel>& rows) {
    std::map<std::string, std::vector<std::string>> out;
    for (const FileLabel& f : rows) {
      for (const PhraseScore& s : f.Labels) out[f.Path].push_back(s.Source + ":" + s.Name);
    }
    return out;
  }
  static size_t CountSource(const FileLabel& f, std::string_view source) {
    return size_t(std::count_if(f.Labels.begin(), f.Labels.end(), [&](const PhraseScore& s) { return s.Source == source; }));
  }
};

TEST_F(LabelRuns, GatesOfARun) {
  WriteFile(base::Join(root_, "docs/a.txt"), "words only");
  WriteFile(base::Join(root_, "pics/a.png"), Picture(1));
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  const std::string docs = TextIndex("docs");

  // A run in progress keeps its slot and its status.
  ASSERT_TRUE(v.beginLabel("other"));
  const app::LabelStatus running = v.LabelStatus();
  EXPECT_TRUE(running.Labeling);
  EXPECT_EQ(running.Phase, "count");
  EXPECT_FALSE(v.StartLabelVectors(Bg(), docs, false));
  EXPECT_EQ(v.LabelStatus(), running);
  v.endLabel({}, nullptr, running);

  // A text-only index with nothing to label by.
  Result<std::vector<FileLabel>> none = Run(docs);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrLabelsNeedIndex));
  EXPECT_EQ(v.LabelStatus().Error, "labels need an image-text index or a classifier");
  EXPECT_EQ(v.LabelStatus().Phase, "done");
  EXPECT_FALSE(v.LabelStatus().Labeling);

  // A model that cannot be resolved.
  vectors::Meta odd;
  odd.ID = "odd";
  odd.Name = "odd";
  odd.Model = "gone-model";
  odd.Dim = 4;
  ASSERT_TRUE(vectors::Store::Create(root_, odd).value()->Close());
  Result<std::vector<FileLabel>> gone = Run("odd");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "embedding model is not available: gone-model");
  EXPECT_TRUE(gone.error().Is(ErrModelUnavailable));
  EXPECT_EQ(Run("missing").error().Message(), "vector index not found");

  // A folder without rasters: done, nothing read or changed.
  InstallNet("mobilenet", "mobilenet");
  {
    auto st = vectors::Store::Open(root_, docs).value();
    vectors::LabelKey old{"old", "", false, "potion-base-8M"};
    ASSERT_TRUE(st->ReplaceLabels(old, 0, {{"@home/docs/x.png", "imagenet", 0, "tench", "imagenet", 1, 0, {}, 1}}));
    ASSERT_TRUE(st->Close());
  }
  const uint64_t before = Exchanges();
  std::vector<FileLabel> empty = MustRun(docs);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(v.LabelStatus().Error, "");
  EXPECT_EQ(v.LabelStatus().Phase, "done");
  EXPECT_EQ(Exchanges(), before);
  auto st = vectors::Store::Open(root_, docs).value();
  EXPECT_EQ(st->ReadLabelScores().value().size(), 1u);
  EXPECT_EQ(st->readLabelMeta().value().PhrasesHash, "old");
  ASSERT_TRUE(st->Close());

  // Once the engine begins to close, a run stops before its next file.
  const std::string pics = TextIndex("pics");
  e.core().markClosing();
  Result<std::vector<FileLabel>> closing = Run(pics);
  ASSERT_FALSE(closing);
  EXPECT_TRUE(closing.error().Is(ErrClosing)) << closing.error().Message();
}

TEST_F(LabelRuns, ClassifierLabelsAndIncrementalRuns) {
  WriteFile(base::Join(root_, "a.png"), Picture(1));
  WriteFile(base::Join(root_, "b.jpg"), Picture(2, true));
  WriteFile(base::Join(root_, "c.png"), "not a picture");
  WriteFile(base::Join(root_, "notes.txt"), "words");
  InstallNet("mobilenet", "mobilenet");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  const std::string id = TextIndex();

  uint64_t n0 = Exchanges();
  std::vector<FileLabel> first = MustRun(id);
  EXPECT_EQ(Exchanges() - n0, 2u);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Path, "@home/a.png");
  EXPECT_EQ(first[1].Path, "@home/b.jpg");
  // The undecodable file is counted in the progress all the same.
  app::LabelStatus done = v.LabelStatus();
  EXPECT_EQ(done.Phase, "done");
  EXPECT_EQ(done.Files, 3);
  EXPECT_EQ(done.Total, 3);
  EXPECT_TRUE(done.FinishedAt.has_value());
  EXPECT_EQ(v.LastLabelRows(id), first);
  EXPECT_TRUE(v.LastLabelRows("").empty());
  EXPECT_TRUE(v.LastLabelRows("another").empty());

  // The rows are TopClasses of the picture's tensor.
  std::shared_ptr<vision::Engine> eng = vision::For(e.core().Root);
  embed::Image img = vision::DecodeRaster(base::Join(root_, "a.png")).value();
  std::vector<float> logits = eng->Infer(Bg(), base::Join(root_, ".zevarizov/models/mobilenet"),
                                         vision::imageTensor(img, 224, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}))
                                  .value();
  ASSERT_EQ(logits.size(), 1000u);
  std::vector<vision::ClassScore> want = vision::TopClasses(logits, imagenetClasses(), 3);
  ASSERT_EQ(first[0].Labels.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const PhraseScore& s = first[0].Labels[i];
    EXPECT_EQ(s.Name, want[i].Name);
    EXPECT_EQ(s.Source, "imagenet");
    EXPECT_EQ(s.Prompt, "imagenet");
    EXPECT_NEAR(s.Score, want[i].Prob, 1e-6);
    EXPECT_NEAR(s.Distance, 1 - want[i].Prob, 1e-6);
  }

  // Nothing changed: no inference, the stored rows.
  n0 = Exchanges();
  EXPECT_EQ(MustRun(id), first);
  EXPECT_EQ(Exchanges(), n0);

  // A new file alone is labelled.
  WriteFile(base::Join(root_, "d.png"), Picture(4));
  Rescan();
  n0 = Exchanges();
  std::vector<FileLabel> added = MustRun(id);
  EXPECT_EQ(Exchanges() - n0, 1u);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], first[0]);
  EXPECT_EQ(added[2].Path, "@home/d.png");

  // A changed file that gets no labels keeps its earlier ones; a gone file loses them.
  WriteFile(base::Join(root_, "a.png"), "broken now, and longer than before");
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "b.jpg")));
  Rescan();
  n0 = Exchanges();
  std::vector<FileLabel> kept = MustRun(id);
  EXPECT_EQ(Exchanges(), n0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], first[0]);
  EXPECT_EQ(kept[1].Path, "@home/d.png");

  // A classifier without a class-name list sits out: the key and the rows stay.
  InstallNet("places365", "places365");
  n0 = Exchanges();
  EXPECT_EQ(MustRun(id), kept);
  EXPECT_EQ(Exchanges(), n0);

  {
    // With its list, it is a source: the key changes and every file is relabelled, so a
    // file without labels now has none.
    std::vector<std::string> places;
    for (int i = 0; i < 365; ++i) places.push_back("place_" + std::to_string(i));
    Places365ForTest list(places);
    n0 = Exchanges();
    std::vector<FileLabel> both = MustRun(id);
    EXPECT_EQ(Exchanges() - n0, 2u);  // d.png by each classifier
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].Path, "@home/d.png");
    EXPECT_EQ(CountSource(both[0], "imagenet"), 3u);
    EXPECT_EQ(CountSource(both[0], "places365"), 3u);
    EXPECT_EQ(both[0].Labels.back().Prompt, "places365");
    EXPECT_TRUE(base::HasPrefix(both[0].Labels.back().Name, "place_"));

    // Removing a classifier changes the key too.
    ASSERT_TRUE(base::RemoveAll(base::Join(root_, ".zevarizov/models/mobilenet")));
    std::vector<FileLabel> places_only = MustRun(id);
    ASSERT_EQ(places_only.size(), 1u);
    EXPECT_EQ(CountSource(places_only[0], "places365"), 3u);
    EXPECT_EQ(CountSource(places_only[0], "imagenet"), 0u);
    ASSERT_TRUE(base::RemoveAll(base::Join(root_, ".zevarizov/models/places365")));
  }

  // Editing the phrases changes the key.
  InstallNet("mobilenet", "mobilenet");
  ASSERT_TRUE(MustRun(id).size() == 1u);
  n0 = Exchanges();
  EXPECT_EQ(MustRun(id).size(), 1u);
  EXPECT_EQ(Exchanges(), n0);
  WriteFile(base::Join(root_, ".zevarizov/phrases.txt"), "wombat\n");
  EXPECT_EQ(MustRun(id).size(), 1u);
  EXPECT_EQ(Exchanges() - n0, 1u);

  // A classifier that fails ends the run with its error; the stored rows stay.
  const std::vector<FileLabel> stored = v.StoredLabelRows(Bg(), id).value();
  WriteFile(base::Join(root_, ".zevarizov/models/mobilenet/model.onnx"), "not a model");
  ASSERT_TRUE(vision::Release(e.core().Root));
  Result<std::vector<FileLabel>> broken = Run(id, true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(v.LabelStatus().Error, broken.error().Message());
  EXPECT_TRUE(v.LastLabelRows(id).empty());
  EXPECT_EQ(v.StoredLabelRows(Bg(), id).value(), stored);
}

TEST_F(LabelRuns, ImageTextPhrasesAndTheHelperModule) {
  WriteFile(base::Join(root_, "bright.png"), Picture(5));
  WriteFile(base::Join(root_, "fail.png"), Picture(6));
  WriteFile(base::Join(root_, "loose.png"), Picture(7));  // a raster the index holds no source of
  InstallCLIP("clip");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  Result<vectors::Meta> m = v.CreateVectorIndex(Bg(), "", "", "clip");
  ASSERT_TRUE(m) << m.error().Message();
  const std::string id = m->ID;
  std::shared_ptr<embed::TextEncoder> enc = v.resolveEncoder("clip").value();
  {
    auto st = vectors::Store::Open(root_, id).value();
    const std::vector<files::Record> records = Shared()->All().value();
    for (const files::Record& r : records) {
      if (r.Path == "@home/loose.png") continue;
      EmbeddedRecord er = v.embedRecord(*enc, "", r).value();
      ASSERT_TRUE(st->ReplaceSourceWithHash(r.Path, r.Size, r.Modified, r.Hash, er.Chunks, er.Vectors));
    }
    ASSERT_TRUE(st->Close());
  }

  std::vector<FileLabel> rows = MustRun(id);
  ASSERT_EQ(rows.size(), 2u);
  // The best three phrases by cosine with the file's mean, under "clip".
  std::vector<phraseVec> mine;
  for (const phrase& p : builtinPhrases()) mine.push_back({p.name, p.prompt, enc->EncodeText(p.prompt).value()});
  auto st = vectors::Store::Open(root_, id).value();
  for (const FileLabel& f : rows) {
    std::vector<float> mean = st->FileMean(f.Path).value();
    std::vector<std::pair<double, std::string>> all;
    for (const phraseVec& p : mine) all.push_back({-embed::Cosine(mean, p.vec), p.name});
    std::sort(all.begin(), all.end());
    ASSERT_EQ(f.Labels.size(), 3u) << f.Path;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(f.Labels[i].Source, "clip");
      EXPECT_EQ(f.Labels[i].Name, all[i].second) << f.Path << " " << i;
      EXPECT_NEAR(f.Labels[i].Score, -all[i].first, 1e-6);
    }
    EXPECT_EQ(f.Labels[0].Prompt, [&] {
      for (const phrase& p : builtinPhrases()) {
        if (p.name == f.Labels[0].Name) return p.prompt;
      }
      return std::string();
    }());
  }
  ASSERT_TRUE(st->Close());

  // The phrase vectors come from the process's cache: one report, no inference.
  const uint64_t n0 = Exchanges();
  EXPECT_EQ(MustRun(id), rows);
  EXPECT_EQ(Exchanges(), n0);
  app::LabelStatus cached = v.LabelStatus();
  EXPECT_EQ(cached.Files, 107);
  EXPECT_EQ(cached.Total, 107);

  // The helper joins: the key changes, every raster (the loose one too) is labelled,
  // a score above 1 is stored with distance 0, and a file the helper fails on has no
  // helper labels.
  zar::testing::ScopedEnv helper("ZAR_VISION_HELPER", std::string(ZAR_VISION_GUEST_DIR) + "/helper.wasm");
  std::vector<FileLabel> withHelper = MustRun(id);
  std::map<std::string, std::vector<std::string>> got = Summary(withHelper);
  ASSERT_EQ(got.size(), 2u) << "the loose raster's helper answer is no valid reply";
  ASSERT_TRUE(got.contains("@home/bright.png"));
  const FileLabel& bright = withHelper[0];
  ASSERT_EQ(bright.Path, "@home/bright.png");
  ASSERT_EQ(CountSource(bright, "helper"), 2u);
  ASSERT_EQ(CountSource(bright, "clip"), 3u);
  const PhraseScore& top = bright.Labels[3];
  EXPECT_EQ(top, (PhraseScore{"bright", "", 1.3, 0, "helper"}));
  EXPECT_EQ(bright.Labels[4], (PhraseScore{"dim", "", 0.25, 0.75, "helper"}));
  EXPECT_EQ(withHelper[1].Path, "@home/fail.png");
  EXPECT_EQ(CountSource(withHelper[1], "helper"), 0u);
  EXPECT_EQ(CountSource(withHelper[1], "clip"), 3u);
}

TEST_F(LabelRuns, RunsInATaskAndLabelsBecomeTags) {
  WriteFile(base::Join(root_, "a.png"), Picture(1));
  InstallNet("mobilenet", "mobilenet");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  const std::string id = TextIndex();
  ASSERT_TRUE(v.StartLabelVectors(Bg(), id, false));
  for (auto until = std::chrono::steady_clock::now() + 120s;
       v.LabelStatus().Labeling && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const app::LabelStatus s = v.LabelStatus();
  ASSERT_FALSE(s.Labeling);
  EXPECT_EQ(s.Phase, "done");
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ(s.Error, "");
  ASSERT_TRUE(s.StartedAt && s.FinishedAt);
  std::vector<FileLabel> rows = v.LastLabelRows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(v.StoredLabelRows(Bg(), id).value(), rows);

  // The first label of each source becomes a tag.
  const std::vector<FileLabel> labels = {{"@home/a.png",
                                          {{"sunset", "a photo of a sunset", 0.3, 0.7, ""},
                                           {"beach", "a photo of a beach", 0.2, 0.8, "clip"},
                                           {"Chihuahua", "imagenet", 0.6, 0.4, "imagenet"}}}};
  ASSERT_TRUE(v.ApplyFileLabels(Bg(), labels));
  auto tagNames = [&] {
    std::set<std::string> out;
    const std::vector<tags::PathTag> on = e.Tags().TagsFor(Bg(), "a.png").value();
    for (const tags::PathTag& t : on) out.insert(t.Name);
    return out;
  };
  std::set<std::string> tagged = tagNames();
  EXPECT_EQ(tagged, (std::set<std::string>{"sunset", "Chihuahua"}));
  // A path that is not in the project ends the call with its error.
  EXPECT_FALSE(v.ApplyFileLabels(Bg(), {{"@home/nowhere.png", {{"x", "", 1, 0, "helper"}}}}));

  Status unknown = v.ApplyVectorLabel(Bg(), "a.png", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown phrase: nope");
  EXPECT_TRUE(unknown.error().Is(ErrUnknownPhrase));
  ASSERT_TRUE(v.ApplyVectorLabel(Bg(), "a.png", "goldfish"));
  {
    std::vector<std::string> places(365, "elsewhere");
    places[0] = "airfield";
    Places365ForTest list(places);
    ASSERT_TRUE(v.ApplyVectorLabel(Bg(), "a.png", "airfield"));  // with no places365 installed
  }
  tagged = tagNames();
  EXPECT_TRUE(tagged.contains("goldfish") && tagged.contains("airfield"));
}

}  // namespace
}  // namespace zar::app::testing
