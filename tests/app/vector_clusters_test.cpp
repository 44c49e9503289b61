// Clusters of an index's files and tag suggestions from the tagged files' centroids,
// over indexes written directly with chosen vectors.
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/tags/project_tags.h"
#include "app/vectors/graph.h"
#include "app/vectors/project_vectors.h"
#include "base/json.h"
#include "vector_fixture.h"

namespace zar::app::testing {
namespace {

std::vector<float> unit(int axis, int dim = 4) {
  std::vector<float> v(dim, 0);
  v[axis] = 1;
  return v;
}

// Random directions in dim dimensions, the same for the same seed.
std::vector<std::vector<float>> randomVecs(size_t n, int dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = g(rng);
    vectors::Normalize(v);
  }
  return out;
}

class VectorClustersTest : public VectorIndexTest {
 protected:
  std::vector<VectorCluster> Clusters(const std::string& id, int k) {
    auto got = engine_->Vectors().ClusterVectors(Bg(), id, k);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::vector<VectorCluster>{});
  }
  // The cluster numbers listed, and which cluster each path is in.
  static std::map<std::string, int> members(const std::vector<VectorCluster>& cs) {
    std::map<std::string, int> out;
    for (const auto& c : cs) {
      EXPECT_EQ(c.Size, static_cast<int>(c.Paths.size()));
      EXPECT_GT(c.Size, 0);
      for (const auto& p : c.Paths) out[p] = c.ID;
    }
    return out;
  }
  std::vector<ClassSuggestion> Suggest(const std::string& id) {
    auto got = engine_->Vectors().ClassifyVectors(Bg(), id);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::vector<ClassSuggestion>{});
  }
  tags::Tag Tag(std::string_view path, std::string_view tag) {
    auto t = engine_->Tags().TagPath(Bg(), path, tag);
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or(tags::Tag{});
  }
};

TEST_F(VectorClustersTest, AutomaticCountFollowsTheNumberOfFiles) {
  Open();
  const std::pair<size_t, size_t> cases[] = {{1, 1}, {2, 2}, {17, 2}, {18, 3}, {287, 11}, {288, 12}, {300, 12}};
  for (const auto& [files, want] : cases) {
    const std::string id = "n" + std::to_string(files);
    auto idx = MakeIndex(id, "", 16);
    ASSERT_TRUE(idx);
    const auto vecs = randomVecs(files, 16, static_cast<unsigned>(files));
    for (size_t i = 0; i < files; ++i) Put(*idx, "@home/f" + std::to_string(i) + ".txt", {vecs[i]});
    ASSERT_TRUE(idx->Close());
    for (int k : {0, -1}) {
      auto cs = Clusters(id, k);
      EXPECT_EQ(cs.size(), want) << files << " files, k " << k;
      EXPECT_EQ(members(cs).size(), files);
    }
  }
}

TEST_F(VectorClustersTest, GivenCountsIdenticalFilesAndRepeatableRuns) {
  Open();
  auto idx = MakeIndex("three", "");
  ASSERT_TRUE(idx);
  Put(*idx, "@home/a.txt", {unit(0)});
  Put(*idx, "@home/b.txt", {unit(1)});
  Put(*idx, "@home/c.txt", {unit(2)});
  // A source without chunks has no mean: it is left out, without error.
  Put(*idx, "@home/empty.txt", {});
  auto five = Clusters("three", 5);
  ASSERT_EQ(five.size(), 3u);
  for (const auto& c : five) EXPECT_EQ(c.Size, 1);
  auto one = Clusters("three", 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ID, 0);
  EXPECT_EQ(one[0].Paths, (std::vector<std::string>{"@home/a.txt", "@home/b.txt", "@home/c.txt"}));

  // Twins among random files share a cluster at every count, and a second run gives
  // the same clusters under the same numbers.
  auto mixed = MakeIndex("mixed", "", 8);
  ASSERT_TRUE(mixed);
  const auto vecs = randomVecs(40, 8, 7);
  for (size_t i = 0; i < vecs.size(); ++i) Put(*mixed, "@home/m" + std::to_string(i) + ".txt", {vecs[i]});
  Put(*mixed, "@home/twin.txt", {vecs[5]});
  for (int k = 2; k <= 12; ++k) {
    auto first = Clusters("mixed", k);
    auto in = members(first);
    EXPECT_EQ(in.at("@home/twin.txt"), in.at("@home/m5.txt")) << k;
    EXPECT_EQ(json::Encode(Clusters("mixed", k)).value_or(""), json::Encode(first).value_or("-")) << k;
  }

  auto missing = engine_->Vectors().ClusterVectors(Bg(), "nope", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "vector index not found");
  ASSERT_TRUE(MakeIndex("none", ""));
  EXPECT_TRUE(Clusters("none", 3).empty());
}

TEST_F(VectorClustersTest, EmptiedClustersAreLeftOutWithTheirNumbers) {
  // Nine copies of one vector and one other, in ten clusters: the copies all go to the
  // lowest-numbered centroid drawn from them, so at most two numbers are listed.
  std::vector<vectors::FileVec> rows;
  for (int i = 0; i < 9; ++i) rows.push_back({"@home/x" + std::to_string(i), unit(0)});
  rows.push_back({"@home/y", unit(1)});
  const std::vector<int> assign = kmeansAssign(rows, 10);
  ASSERT_EQ(assign.size(), rows.size());
  for (int i = 1; i < 9; ++i) EXPECT_EQ(assign[i], assign[0]);
  EXPECT_NE(assign[9], assign[0]);
  EXPECT_TRUE(kmeansAssign({}, 3).empty());

  Open();
  auto idx = MakeIndex("copies", "");
  ASSERT_TRUE(idx);
  for (const auto& r : rows) Put(*idx, r.Path, {r.Vec});
  auto cs = Clusters("copies", 10);
  ASSERT_EQ(cs.size(), 2u);
  std::set<int> ids{cs[0].ID, cs[1].ID};
  EXPECT_EQ(ids, (std::set<int>{assign[0], assign[9]}));
  EXPECT_LT(cs[0].ID, cs[1].ID);
  // Numbers are not closed up: with these rows one of the two is above 1.
  EXPECT_GT(cs[1].ID, 1);
}

TEST_F(VectorClustersTest, SuggestionsTakeTheNearestTagNotCarriedWithinHalf) {
  for (const char* f : {"e.txt", "half.txt", "far.txt", "a1.txt", "b1.txt", "x.txt", "y.txt", "docs/in.txt", "z.txt"}) {
    WriteFile(base::Join(root_, f), f);
  }
  OpenScanned();
  // No tags yet: nothing to suggest.
  auto threshold = MakeIndex("threshold", "");
  ASSERT_TRUE(threshold);
  Put(*threshold, "@home/e.txt", {unit(0)});
  Put(*threshold, "@home/half.txt", {{0.5f, 0.5f, 0.5f, 0.5f}});
  Put(*threshold, "@home/far.txt", {At(std::acos(0.49))});
  EXPECT_TRUE(Suggest("threshold").empty());
  // A tag touching no file of the index gives none either.
  Tag("z.txt", "elsewhere");
  EXPECT_TRUE(Suggest("threshold").empty());

  // Exactly 0.5 away is near enough, 0.51 is not; e.txt carries the only tag.
  tags::Tag near = Tag("e.txt", "near");
  auto got = Suggest("threshold");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "@home/half.txt");
  EXPECT_EQ(got[0].Tag, near);
  EXPECT_EQ(got[0].Distance, 0.5);
  EXPECT_EQ(got[0].Examples, 1);

  // x carries alpha, which is nearer, and is offered Beta.
  auto carry = MakeIndex("carry", "");
  ASSERT_TRUE(carry);
  Put(*carry, "@home/a1.txt", {unit(0)});
  Put(*carry, "@home/b1.txt", {unit(1)});
  std::vector<float> x = {1, 0.9f, 0, 0};
  vectors::Normalize(x);
  Put(*carry, "@home/x.txt", {x});
  tags::Tag alpha = Tag("a1.txt", "alpha");
  tags::Tag beta = Tag("b1.txt", "Beta");
  Tag("x.txt", alpha.ID);
  got = Suggest("carry");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "@home/x.txt");
  EXPECT_EQ(got[0].Tag, beta);
  EXPECT_NEAR(got[0].Distance, 1 - 0.9 / std::sqrt(1.81), 1e-6);

  // y lies as near to "alpha" as to "Beta" and gets the one first by name, ignoring case.
  auto tie = MakeIndex("tie", "");
  ASSERT_TRUE(tie);
  Put(*tie, "@home/a1.txt", {unit(0)});
  Put(*tie, "@home/b1.txt", {unit(1)});
  const float s = static_cast<float>(1 / std::sqrt(2.0));
  Put(*tie, "@home/y.txt", {{s, s, 0, 0}});
  got = Suggest("tie");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "@home/y.txt");
  EXPECT_EQ(got[0].Tag.Name, "alpha");
  // The JSON record carries the whole tag.
  EXPECT_NE(json::Encode(got[0]).value_or("").find(R"("tag":{"id":")" + alpha.ID + R"(","name":"alpha")"),
            std::string::npos);

  // A folder tag of the home volume: every file at or below docs, in any volume, is an
  // example and carries it.
  auto folder = MakeIndex("folder", "");
  ASSERT_TRUE(folder);
  Put(*folder, "@home/docs/in.txt", {unit(2)});
  Put(*folder, "@media/docs/b.txt", {unit(2)});
  Put(*folder, "@home/docs2/out.txt", {At(0.3)});
  Put(*folder, "@home/loose.txt", {{0, 0, 0.9f, 0.1f}});
  Put(*folder, "@home/no-chunks.txt", {});
  tags::Tag docs = Tag("docs", "docs");
  got = Suggest("folder");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "@home/loose.txt");
  EXPECT_EQ(got[0].Tag.ID, docs.ID);
  EXPECT_EQ(got[0].Examples, 2);
}

TEST_F(VectorClustersTest, ApplyingStopsAtTheFirstFailure) {
  for (const char* f : {"one.txt", "two.txt"}) WriteFile(base::Join(root_, f), f);
  Engine& e = OpenScanned();
  auto t = e.Tags().CreateTag(Bg(), "topic", "").value();
  EXPECT_TRUE(e.Vectors().ApplyClassSuggestions(Bg(), {}));
  auto sub = e.Events().SubscribeTags();
  const std::vector<ClassSuggestion> list = {
      {"@home/one.txt", t, 0.1, 1}, {"@home/missing.txt", t, 0.1, 1}, {"@home/two.txt", t, 0.1, 1}};
  EXPECT_FALSE(e.Vectors().ApplyClassSuggestions(Bg(), list));
  std::vector<std::string> reasons;
  while (auto ev = sub.Events->TryReceive()) reasons.push_back(ev->Reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"tag"}));
  auto two = e.Tags().TagsFor(Bg(), "two.txt");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->empty());
  auto one = e.Tags().TagsFor(Bg(), "one.txt");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}


// Files of three unrelated subjects, each with lines of numbers as real files have
// (versions, dates, counts), embedded with the built-in model: what the features that
// cut at a similarity say must follow the subjects, not the numbers every file shares.
TEST_F(VectorClustersTest, BuiltInModelKeepsUnrelatedSubjectsApart) {
  const std::string fixture = std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/vectors/topics";
  std::map<std::string, std::string> subject;  // stored path -> subject
  auto listed = base::ReadDir(fixture);
  ASSERT_TRUE(listed) << listed.error().Message();
  for (const base::DirEntry& f : *listed) {
    WriteFile(base::Join(root_, "docs/" + f.name), zar::testing::ReadFile(fixture + "/" + f.name));
    subject["@home/docs/" + f.name] = f.name.substr(0, f.name.find('-'));
  }
  ASSERT_EQ(subject.size(), 9u);
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  auto built = v.BuildVectorIndex(Bg(), "docs");
  ASSERT_TRUE(built) << built.error().Message();

  // One tagged file per subject: whatever is suggested goes to a file of that subject.
  for (const char* f : {"docs/cooking-1.txt", "docs/astronomy-1.txt", "docs/sport-1.txt"}) {
    std::string name(f);
    Tag(name, name.substr(5, name.find('-') - 5));
  }
  std::vector<ClassSuggestion> got = Suggest("docs");
  EXPECT_FALSE(got.empty());
  for (const ClassSuggestion& c : got) EXPECT_EQ(c.Tag.Name, subject[c.Path]) << c.Path;

  // Every edge of the graph joins two files of one subject.
  auto graph = v.BuildVectorGraph(Bg(), "docs", {});
  ASSERT_TRUE(graph) << graph.error().Message();
  std::map<std::string, std::string> path_of;
  for (const VectorGraphNode& n : graph->Nodes) path_of[n.ID] = n.Path;
  EXPECT_FALSE(graph->Edges.empty());
  for (const VectorGraphEdge& edge : graph->Edges) {
    const std::string a = path_of.contains(edge.From) ? path_of[edge.From] : edge.From;
    const std::string b = path_of.contains(edge.To) ? path_of[edge.To] : edge.To;
    EXPECT_EQ(subject[a], subject[b]) << a << " ~ " << b << " " << edge.Weight;
  }
}

}  // namespace
}  // namespace zar::app::testing
