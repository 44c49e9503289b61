// The native runner behind the vision engine: the tiny classifiers against numpy,
// sessions and their models, failures that end a session, and the reply's bounds.
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "graph_builder.h"
#include "onnx_test.h"
#include "vision/engine.h"
#include "../vision_test.h"

namespace zar::vision::testing {
namespace {

std::vector<float> ReadFloats(const std::string& path) {
  Result<std::string> b = base::ReadFileLimited(path, 1 << 26);
  std::vector<float> v(b ? b->size() / 4 : 0);
  if (b && !v.empty()) std::memcpy(v.data(), b->data(), v.size() * 4);
  return v;
}

std::string Net(const char* name) { return std::string(ZAR_VISION_NETS_DIR) + "/" + name; }

Tensor NetInput(const char* name) {
  Tensor t{"", {1, 3, 32, 32}};
  t.F32 = ReadFloats(Net(name) + "/input.f32");
  return t;
}

float MaxDiff(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// A model folder under parent holding bytes as model.onnx.
std::string Folder(const std::string& parent, const std::string& name, const std::string& bytes) {
  std::string dir = base::Join(parent, name);
  EXPECT_TRUE(base::MkdirAll(dir, 0755));
  EXPECT_TRUE(base::WriteFileAtomic(base::Join(dir, "model.onnx"), bytes));
  return dir;
}

std::string NetBytes(const char* name) {
  Result<std::string> b = base::ReadFileLimited(Net(name) + "/model.onnx", 1 << 24);
  return b ? *b : std::string();
}

struct Project {
  TempDir tmp;
  std::shared_ptr<Engine> engine;
  Project() {
    ScopedEnv module("ZAR_VISION_MODULE", nullptr);
    engine = For(tmp.path);
  }
  ~Project() { EXPECT_TRUE(Release(tmp.path)); }
};

TEST(VisionNative, TinyClassifiersAnswerAsNumpyDoes) {
  Project p;
  for (auto [name, classes] : {std::pair{"mobilenet", 1000}, std::pair{"places365", 365}}) {
    Result<std::vector<float>> got = p.engine->Infer(Bg(), Net(name), NetInput(name));
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    std::vector<float> want = ReadFloats(Net(name) + "/expected.f32");
    ASSERT_EQ(want.size(), static_cast<size_t>(classes));
    ASSERT_EQ(got->size(), want.size()) << name;
    EXPECT_LE(MaxDiff(*got, want), 1e-4f) << name;
  }
}

std::vector<int64_t> ReadInt64s(const std::string& path) {
  Result<std::string> b = base::ReadFileLimited(path, 1 << 20);
  std::vector<int64_t> v(b ? b->size() / 8 : 0);
  if (b && !v.empty()) std::memcpy(v.data(), b->data(), v.size() * 8);
  return v;
}

TEST(VisionNative, TheImageTextGraphAnswersAsNumpyDoes) {
  Project p;
  std::string dir = Net("clip");
  Tensor ids{"input_ids", {1, 77}};
  ids.IsInt64 = true;
  ids.I64 = ReadInt64s(dir + "/input_ids.i64");
  Tensor mask{"attention_mask", {1, 77}};
  mask.IsInt64 = true;
  mask.I64 = ReadInt64s(dir + "/attention_mask.i64");
  Tensor pixels{"pixel_values", {1, 3, 224, 224}, ReadFloats(dir + "/pixel_values.f32")};
  ASSERT_EQ(ids.I64.size(), 77u);
  ASSERT_EQ(pixels.F32.size(), 3u * 224 * 224);
  // Each query sends all three inputs: a text an image of zeros, an image zero ids.
  Tensor zeros{"pixel_values", {1, 3, 224, 224}, std::vector<float>(pixels.F32.size())};
  std::vector<Tensor> text = {ids, zeros, mask};
  Result<std::vector<float>> t = p.engine->InferNamed(Bg(), dir, "model.onnx", "text_embeds", text);
  ASSERT_TRUE(t) << t.error().Message();
  Tensor noIds = ids;
  noIds.I64.assign(77, 0);
  Tensor ones = mask;
  ones.I64.assign(77, 1);
  std::vector<Tensor> image = {noIds, pixels, ones};
  Result<std::vector<float>> i = p.engine->InferNamed(Bg(), dir, "model.onnx", "image_embeds", image);
  ASSERT_TRUE(i) << i.error().Message();
  for (auto [got, file] : {std::pair{&*t, "text_embeds.f32"}, std::pair{&*i, "image_embeds.f32"}}) {
    std::vector<float> want = ReadFloats(dir + "/" + file);
    ASSERT_EQ(want.size(), 512u) << file;
    ASSERT_EQ(got->size(), want.size()) << file;
    EXPECT_LE(MaxDiff(*got, want), 1e-4f) << file;
  }
}

TEST(VisionNative, ASessionLoadsItsModelOnceAndAnotherFolderAnew) {
  Project p;
  std::string a = Folder(p.tmp.path, "a", NetBytes("mobilenet"));
  std::string b = Folder(p.tmp.path, "b", NetBytes("places365"));
  Result<std::vector<float>> first = p.engine->Infer(Bg(), a, NetInput("mobilenet"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(p.engine->SessionName(), "vision-1");
  // The session holds the model it loaded: the file is not read again.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(a, "model.onnx"), "garbage"));
  Result<std::vector<float>> again = p.engine->Infer(Bg(), a, NetInput("mobilenet"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(p.engine->SessionName(), "vision-1");
  Result<std::vector<float>> other = p.engine->Infer(Bg(), b, NetInput("places365"));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->size(), 365u);
  EXPECT_EQ(p.engine->SessionName(), "vision-2");
  // Back to the first folder: a new session reads the file as it is now.
  Result<std::vector<float>> broken = p.engine->Infer(Bg(), a, NetInput("mobilenet"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(ErrGuestFailed));
  EXPECT_NE(broken.error().Message().find("model file does not parse"), std::string::npos)
      << broken.error().Message();
}

TEST(VisionNative, AFailedRequestEndsTheSessionWithTheRunnersWords) {
  Project p;
  Result<std::vector<float>> det = p.engine->Infer(Bg(), Net("unsupported"), Tensor{"", {2, 2}, {1, 2, 3, 4}});
  ASSERT_FALSE(det);
  EXPECT_TRUE(det.error().Is(ErrGuestFailed));
  EXPECT_NE(det.error().Message().find("unsupported operator Det (opset 13)"), std::string::npos)
      << det.error().Message();
  EXPECT_EQ(p.engine->SessionName(), "");
  Result<std::vector<float>> ok = p.engine->Infer(Bg(), Net("mobilenet"), NetInput("mobilenet"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(p.engine->SessionName(), "vision-2");
}

TEST(VisionNative, RequestsFeedTheInputsTheGraphNeeds) {
  Project p;
  GraphBuilder two;
  two.Input("x", ::onnx::TensorProto::FLOAT, {2});
  two.Input("z", ::onnx::TensorProto::INT64, {2});
  two.Node("Identity", {"x"}, {"y"});
  two.Node("Identity", {"z"}, {"n"});
  two.Output("y");
  two.Output("n", ::onnx::TensorProto::INT64);
  std::string dir = Folder(p.tmp.path, "two", two.Bytes());
  // A single tensor cannot say which of two inputs it feeds.
  Result<std::vector<float>> single = p.engine->Infer(Bg(), dir, Tensor{"", {2}, {1, 2}});
  ASSERT_FALSE(single);
  EXPECT_NE(single.error().Message().find("has 2 inputs"), std::string::npos) << single.error().Message();
  // Named: the first output by default, inputs it does not need ignored, int64 widened.
  Tensor x{"x", {2}, {1.5f, -2}};
  Tensor z{"z", {2}};
  z.IsInt64 = true;
  z.I64 = {7, -9};
  Tensor stray{"stray", {1}, {0}};
  std::vector<Tensor> in = {x, stray};
  Result<std::vector<float>> y = p.engine->InferNamed(Bg(), dir, "model.onnx", "", in);
  ASSERT_TRUE(y) << y.error().Message();
  EXPECT_EQ(*y, (std::vector<float>{1.5f, -2}));
  in = {z};
  Result<std::vector<float>> n = p.engine->InferNamed(Bg(), dir, "model.onnx", "n", in);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, (std::vector<float>{7, -9}));
  Result<std::vector<float>> missing = p.engine->InferNamed(Bg(), dir, "model.onnx", "y", in);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("input x is missing"), std::string::npos) << missing.error().Message();
}

TEST(VisionNative, AReplyOfMoreThanTheFramingsBoundIsRefused) {
  Project p;
  GraphBuilder g;
  g.Input("x", ::onnx::TensorProto::FLOAT, {4096, 1024});
  GraphBuilder::Int(g.Node("Concat", {"x", "x", "x"}, {"y"}), "axis", 0);
  g.Output("y");
  std::string dir = Folder(p.tmp.path, "wide", g.Bytes());
  Tensor x{"", {4096, 1024}};
  x.F32.assign(size_t{4096} * 1024, 1.0f);
  Result<std::vector<float>> r = p.engine->Infer(Bg(), dir, x);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("has more than 8388608 values"), std::string::npos) << r.error().Message();
}

// Thousands of nodes over 4 Mi elements: far longer than any call here may take.
std::string LongGraph() {
  GraphBuilder g;
  g.Input("x", ::onnx::TensorProto::FLOAT, {1, 1 << 22});
  std::string v = "x";
  for (int i = 0; i < 4000; ++i) {
    std::string next = "a" + std::to_string(i);
    g.Node("Add", {v, "x"}, {next});
    v = next;
  }
  g.Node("Identity", {v}, {"y"});
  g.Output("y");
  return g.Bytes();
}

TEST(VisionNative, ADeadlineStopsALongRunAndTheNextCallStartsAfresh) {
  Project p;
  std::string dir = Folder(p.tmp.path, "long", LongGraph());
  Tensor x{"", {1, 1 << 22}};
  x.F32.assign(size_t{1} << 22, 1.0f);
  auto ctx = base::WithTimeout(Bg(), std::chrono::milliseconds(300));
  Result<std::vector<float>> r = p.engine->Infer(ctx.ctx, dir, x);
  ctx.cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrGuestFailed)) << r.error().Message();
  EXPECT_EQ(p.engine->SessionName(), "");
  Result<std::vector<float>> ok = p.engine->Infer(Bg(), Net("mobilenet"), NetInput("mobilenet"));
  ASSERT_TRUE(ok) << ok.error().Message();
}

TEST(VisionNative, ReleaseStopsALongRun) {
  TempDir tmp;
  std::string dir = Folder(tmp.path, "long", LongGraph());
  std::shared_ptr<Engine> e = For(tmp.path);
  Tensor x{"", {1, 1 << 22}};
  x.F32.assign(size_t{1} << 22, 1.0f);
  auto call = std::async(std::launch::async, [&] { return e->Infer(Bg(), dir, x); });
  // Released once the session is running its request.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (e->Runs() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Release(tmp.path));
  Result<std::vector<float>> r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEngineClosed) || r.error().Is(ErrGuestFailed)) << r.error().Message();
}

TEST(VisionNative, RealCatalogueModelsRunWhereTheMachineHasThem) {
  const std::string root = ZAR_ONNX_REAL_MODELS;
  if (root.empty()) GTEST_SKIP() << "no folder of real models configured (ZAR_ONNX_REAL_MODELS)";
  Project p;
  for (auto [name, classes] : {std::pair{"mobilenet", 1000u}, std::pair{"places365", 365u}}) {
    Tensor t{"", {1, 3, 224, 224}};
    t.F32.assign(size_t{3} * 224 * 224, 0.5f);
    Result<std::vector<float>> r = p.engine->Infer(Bg(), base::Join(root, name), t);
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    EXPECT_EQ(r->size(), classes) << name;
    for (float f : *r) ASSERT_TRUE(std::isfinite(f)) << name;
  }
  // The image-text model, where the folder has it: a text query and an image query.
  std::string clip = base::Join(root, "tinyclip");
  if (!base::Exists(base::Join(clip, "model.onnx"))) return;
  Tensor ids{"input_ids", {1, 77}};
  ids.IsInt64 = true;
  ids.I64.assign(77, 0);
  ids.I64[0] = 49406;  // start of text, a word, end of text
  ids.I64[1] = 320;
  ids.I64[2] = 49407;
  Tensor ones{"attention_mask", {1, 77}};
  ones.IsInt64 = true;
  ones.I64.assign(77, 1);
  Tensor pixels{"pixel_values", {1, 3, 224, 224}, std::vector<float>(size_t{3} * 224 * 224)};
  Tensor noIds = ids;
  noIds.I64.assign(77, 0);
  Tensor image = pixels;
  image.F32.assign(image.F32.size(), 0.5f);
  std::vector<Tensor> text = {ids, pixels, ones}, picture = {noIds, image, ones};
  for (auto [in, output] : {std::pair{&text, "text_embeds"}, std::pair{&picture, "image_embeds"}}) {
    Result<std::vector<float>> r = p.engine->InferNamed(Bg(), clip, "model.onnx", output, *in);
    ASSERT_TRUE(r) << output << ": " << r.error().Message();
    EXPECT_EQ(r->size(), 512u) << output;
    for (float f : *r) ASSERT_TRUE(std::isfinite(f)) << output;
  }
}

}  // namespace
}  // namespace zar::vision::testing
