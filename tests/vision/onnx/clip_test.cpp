// The image-text graph's towers run apart, and the tiny graphs of one operator each
// (its opset variants and edges) against numpy's outputs.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "onnx_test.h"

namespace zar::vision::testing {
namespace {

std::string Read(const std::string& path) {
  Result<std::string> b = base::ReadFileLimited(path, 1 << 24);
  return b ? *b : std::string();
}

std::string Net(const std::string& name) { return std::string(ZAR_VISION_NETS_DIR) + "/" + name; }

Owned FromFile(std::string name, int32_t type, std::vector<int64_t> dims, const std::string& path) {
  Owned t{std::move(name), type, std::move(dims), {}};
  std::string b = Read(path);
  t.bytes.assign(b.begin(), b.end());
  return t;
}

TEST(OnnxRun, TheImageTextTowersRunApart) {
  ASSERT_NE(Api(), nullptr);
  std::string dir = Net("clip");
  Loaded m(Read(dir + "/model.onnx"));
  ASSERT_NE(m.m, nullptr) << m.err;
  Owned ids = FromFile("input_ids", ZAR_ONNX_INT64, {1, 77}, dir + "/input_ids.i64");
  Owned mask = FromFile("attention_mask", ZAR_ONNX_INT64, {1, 77}, dir + "/attention_mask.i64");
  Owned pixels = FromFile("pixel_values", ZAR_ONNX_FLOAT, {1, 3, 224, 224}, dir + "/pixel_values.f32");
  ASSERT_EQ(pixels.bytes.size(), size_t{4} * 3 * 224 * 224);
  // A text query sends an image of zeros, an image query zero ids and a mask of ones.
  Owned zeros = FloatTensor("pixel_values", {1, 3, 224, 224}, std::vector<float>(size_t{3} * 224 * 224));
  Owned noIds{"input_ids", ZAR_ONNX_INT64, {1, 77}, std::vector<uint8_t>(77 * 8)};
  RunResult text = RunModel(m.m, {ids, zeros, mask}, {"text_embeds"});
  ASSERT_TRUE(text.ok) << text.err;
  uint64_t textNodes = Api()->executed_nodes(m.m);
  // The text tower never reads the pixels: not even their shape is looked at.
  RunResult odd = RunModel(m.m, {ids, FloatTensor("pixel_values", {1}, {0}), mask}, {"text_embeds"});
  ASSERT_TRUE(odd.ok) << odd.err;
  EXPECT_EQ(odd.outputs[0].bytes, text.outputs[0].bytes);
  RunResult image = RunModel(m.m, {noIds, pixels, mask}, {"image_embeds"});
  ASSERT_TRUE(image.ok) << image.err;
  uint64_t imageNodes = Api()->executed_nodes(m.m);
  RunResult both = RunModel(m.m, {ids, pixels, mask}, {"text_embeds", "image_embeds"});
  ASSERT_TRUE(both.ok) << both.err;
  uint64_t bothNodes = Api()->executed_nodes(m.m);
  EXPECT_GT(textNodes, 0u);
  EXPECT_GT(imageNodes, 0u);
  // Each tower alone runs only its own nodes: together they are the whole run.
  EXPECT_EQ(textNodes + imageNodes, bothNodes);
  ASSERT_EQ(both.outputs.size(), 2u);
  EXPECT_EQ(both.outputs[0].bytes, text.outputs[0].bytes);
  EXPECT_EQ(both.outputs[1].bytes, image.outputs[0].bytes);
  // Another query of the same shape runs the same nodes to another answer.
  Owned other = ids;
  other.bytes[8] ^= 1;
  RunResult again = RunModel(m.m, {other, mask}, {"text_embeds"});
  ASSERT_TRUE(again.ok) << again.err;
  EXPECT_EQ(Api()->executed_nodes(m.m), textNodes);
  EXPECT_NE(again.outputs[0].bytes, text.outputs[0].bytes);
  // A graph missing the input its tower reads names it.
  RunResult none = RunModel(m.m, {ids, mask}, {"image_embeds"});
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.err.find("input pixel_values is missing"), std::string::npos) << none.err;
}

std::vector<int64_t> DimsLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::istringstream s(line);
  std::vector<int64_t> d;
  for (int64_t v; s >> v;) d.push_back(v);
  return d;
}

TEST(OnnxRun, OperatorVariantsAgreeWithNumpy) {
  ASSERT_NE(Api(), nullptr);
  std::vector<std::string> names;
  if (DIR* d = opendir(Net("variants").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 15u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string dir = Net("variants/" + name);
    std::istringstream dims(Read(dir + "/dims"));
    std::vector<int64_t> in = DimsLine(dims), out = DimsLine(dims);
    Loaded m(Read(dir + "/model.onnx"));
    ASSERT_NE(m.m, nullptr) << m.err;
    RunResult r = RunModel(m.m, {FromFile("x", ZAR_ONNX_FLOAT, in, dir + "/input.f32")}, {"y"});
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.outputs[0].dims, out);
    Owned want = FromFile("y", ZAR_ONNX_FLOAT, out, dir + "/expected.f32");
    ASSERT_EQ(want.bytes.size(), r.outputs[0].bytes.size());
    for (int64_t i = 0; i < want.elems(); ++i) {
      EXPECT_NEAR(r.outputs[0].as<float>()[i], want.as<float>()[i], 1e-5) << "element " << i;
    }
  }
}

}  // namespace
}  // namespace zar::vision::testing
