// The runner through its C table: what loading refuses, the checks a run makes before
// reading memory, pruning and the memory budget, and the stop between nodes.
#include <random>

#include "graph_builder.h"
#include "onnx_test.h"

namespace zar::vision::testing {
namespace {

constexpr int32_t kF = ::onnx::TensorProto::FLOAT;
constexpr int32_t kI = ::onnx::TensorProto::INT64;

std::string Fixture(const char* net) {
  Result<std::string> b = base::ReadFileLimited(std::string(ZAR_VISION_NETS_DIR) + "/" + net + "/model.onnx", 1 << 24);
  return b ? *b : std::string();
}

// An Identity graph of x (float32 [2, 2]) whose model or initializer edit says how it is wrong.
GraphBuilder Small(int64_t opset = 13) {
  GraphBuilder g(opset);
  g.Input("x", kF, {2, 2});
  g.Node("Identity", {"x"}, {"y"});
  g.Output("y");
  return g;
}

TEST(OnnxLoad, RefusesWhatItCannotRunWithTheReason) {
  ASSERT_NE(Api(), nullptr) << NativeTable().error().Message();
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  std::vector<Case> cases;
  std::string good = Fixture("mobilenet");
  ASSERT_FALSE(good.empty());
  cases.push_back({"truncated", good.substr(0, good.size() / 2), "does not parse"});
  std::string garbled = good;
  std::mt19937 rng(7);
  for (size_t i = 0; i < garbled.size(); i += 97) garbled[i] = static_cast<char>(rng());
  cases.push_back({"garbled", garbled, ""});
  cases.push_back({"noise", std::string("\xff\xff\xff\xff\x0f not a model", 17), "does not parse"});
  {
    GraphBuilder g(13);
    g.Input("x", kF, {2, 2});
    g.Node("Det", {"x"}, {"y"});
    g.Output("y");
    cases.push_back({"operator", g.Bytes(), "unsupported operator Det (opset 13)"});
  }
  {
    GraphBuilder g = Small();
    g.Node("Relu", {"x"}, {"z"})->set_domain("com.example");
    cases.push_back({"domain", g.Bytes(), "of domain com.example"});
  }
  for (int64_t opset : {6, 18}) {
    cases.push_back({"opset", Small(opset).Bytes(), "is not supported (7 to 17)"});
  }
  {
    GraphBuilder g = Small();
    auto* t = g.Floats("w", {2}, {});
    t->set_data_location(::onnx::TensorProto::EXTERNAL);
    auto* e = t->add_external_data();
    e->set_key("location");
    e->set_value("../../etc/passwd");
    cases.push_back({"external", g.Bytes(), "external data"});
  }
  {
    GraphBuilder g = Small();
    g.Floats("w", {2, 3}, {1, 2, 3});
    cases.push_back({"length", g.Bytes(), "holds 3 elements for [2,3]"});
  }
  {
    GraphBuilder g = Small();
    g.Floats("w", {2, 2}, {1, 2, 3, 4})->set_raw_data(std::string(15, '\0'));
    cases.push_back({"raw length", g.Bytes(), "holds 15 bytes"});
  }
  {
    GraphBuilder g = Small();
    g.Floats("w", {-1, 2}, {});
    cases.push_back({"negative", g.Bytes(), "negative dimension"});
  }
  {
    GraphBuilder g = Small();
    g.Floats("w", {int64_t{1} << 40, int64_t{1} << 40}, {});
    cases.push_back({"overflow", g.Bytes(), "too large"});
  }
  {
    // Dimensions within the bound whose elements (256 GiB) the file does not hold.
    GraphBuilder g = Small();
    g.Floats("w", {int64_t{1} << 36}, {});
    cases.push_back({"declared past its data", g.Bytes(), "holds 0 elements for [68719476736]"});
  }
  for (const Case& c : cases) {
    Loaded m(c.bytes);
    EXPECT_EQ(m.m, nullptr) << c.name;
    EXPECT_FALSE(m.err.empty()) << c.name;
    EXPECT_NE(m.err.find(c.says), std::string::npos) << c.name << ": " << m.err;
  }
}

TEST(OnnxRun, ValueChecksEndInErrorsNotCrashes) {
  ASSERT_NE(Api(), nullptr);
  struct Case {
    const char* name;
    GraphBuilder g;
    std::vector<Owned> in;
    const char* says;
  };
  std::vector<Case> cases;
  {
    GraphBuilder g;
    g.Input("x", kF, {3, 2});
    g.Input("i", kI, {1});
    g.Node("Gather", {"x", "i"}, {"y"});
    g.Output("y");
    Owned idx{"i", ZAR_ONNX_INT64, {1}, std::vector<uint8_t>(8)};
    idx.bytes[0] = 5;
    cases.push_back({"gather", std::move(g), {FloatTensor("x", {3, 2}, std::vector<float>(6, 1)), idx},
                     "Gather: index 5 is outside [-3, 2]"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {3, 2});
    g.Int64s("s", {2}, {4, 2});
    g.Node("Reshape", {"x", "s"}, {"y"});
    g.Output("y");
    cases.push_back({"reshape", std::move(g), {FloatTensor("x", {3, 2}, std::vector<float>(6, 1))},
                     "cannot reshape [3,2] to [4,2]"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {1, 1, 2, 2});
    g.Floats("w", {1, 1, 5, 5}, std::vector<float>(25, 1));
    GraphBuilder::Ints(g.Node("Conv", {"x", "w"}, {"y"}), "pads", {1, 1, 1, 1});
    g.Output("y");
    cases.push_back({"kernel", std::move(g), {FloatTensor("x", {1, 1, 2, 2}, std::vector<float>(4, 1))},
                     "larger than its padded input"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {1, 2});
    g.Int64s("s", {3}, {int64_t{1} << 31, int64_t{1} << 31, int64_t{1} << 31});
    g.Node("Reshape", {"x", "s"}, {"y"});
    g.Output("y");
    cases.push_back({"product", std::move(g), {FloatTensor("x", {1, 2}, {1, 2})}, "too large"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {2});
    g.Input("z", kF, {2});
    g.Node("Add", {"x", "z"}, {"y"});
    g.Output("y");
    cases.push_back({"missing", std::move(g), {FloatTensor("x", {2}, {1, 2})}, "input z is missing"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {1, 3, 8, 8});
    g.Node("Identity", {"x"}, {"y"});
    g.Output("y");
    cases.push_back({"shape", std::move(g), {FloatTensor("x", {1, 3, 4, 4}, std::vector<float>(48))},
                     "input x of [1,3,4,4] does not fit [1,3,8,8]"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {2});
    g.Node("Relu", {"x"}, {"y", "extra"});
    g.Output("y");
    cases.push_back({"outputs", std::move(g), {FloatTensor("x", {2}, {1, 2})},
                     "2 outputs asked of an operator that gives 1"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {3, 2});
    g.Input("i", kI, {});
    g.Node("Gather", {"x", "i"}, {"y"});
    g.Output("y");
    Owned idx{"i", ZAR_ONNX_INT64, {}, std::vector<uint8_t>(8)};
    idx.bytes[0] = 3;
    cases.push_back({"gather at the dimension", std::move(g), {FloatTensor("x", {3, 2}, std::vector<float>(6, 1)), idx},
                     "Gather: index 3 is outside [-3, 2]"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {2});
    GraphBuilder::Int(g.Node("Cast", {"x"}, {"y"}), "to", ::onnx::TensorProto::DOUBLE);
    g.Output("y", ::onnx::TensorProto::DOUBLE);
    cases.push_back({"cast", std::move(g), {FloatTensor("x", {2}, {1, 2})}, "Cast: to type 11 is not supported"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {3, 2});
    g.Int64s("s", {2}, {4, 3});
    g.Node("Expand", {"x", "s"}, {"y"});
    g.Output("y");
    cases.push_back({"expand", std::move(g), {FloatTensor("x", {3, 2}, std::vector<float>(6, 1))},
                     "Expand: shapes [3,2] and [4,3] do not broadcast"});
  }
  {
    GraphBuilder g;
    g.Input("d", kI, {});
    g.Int64s("a", {}, {0});
    g.Int64s("b", {}, {10});
    g.Node("Range", {"a", "b", "d"}, {"y"});
    g.Output("y", kI);
    Owned delta{"d", ZAR_ONNX_INT64, {}, std::vector<uint8_t>(8)};
    cases.push_back({"range", std::move(g), {delta}, "Range: delta is 0"});
  }
  {
    GraphBuilder g;
    g.Input("x", kF, {2, 3});
    g.Floats("w", {4, 2}, std::vector<float>(8, 1));
    g.Node("MatMul", {"x", "w"}, {"y"});
    g.Output("y");
    cases.push_back({"matmul", std::move(g), {FloatTensor("x", {2, 3}, std::vector<float>(6, 1))},
                     "MatMul: inner dimensions of [2,3] and [4,2] differ"});
  }
  for (Case& c : cases) {
    Loaded m(c.g.Bytes());
    ASSERT_NE(m.m, nullptr) << c.name << ": " << m.err;
    RunResult r = RunModel(m.m, c.in, {"y"});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

// x feeds two branches; only one leads to y, and z is fed but never read.
GraphBuilder TwoBranches() {
  GraphBuilder g;
  g.Input("x", kF, {4});
  g.Input("unused", kF, {4});
  g.Node("Relu", {"x"}, {"a"});
  g.Node("Softmax", {"unused"}, {"b"});
  g.Node("Add", {"a", "a"}, {"y"});
  g.Output("y");
  g.Output("b");
  return g;
}

TEST(OnnxRun, RunsOnlyWhatTheOutputNeeds) {
  ASSERT_NE(Api(), nullptr);
  Loaded m(TwoBranches().Bytes());
  ASSERT_NE(m.m, nullptr) << m.err;
  // The branch of b is pruned: its input need not be given, and extra inputs are ignored.
  RunResult r = RunModel(m.m, {FloatTensor("x", {4}, {-1, 2, -3, 4}), FloatTensor("stray", {1}, {0})}, {"y"});
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(std::vector<float>(r.outputs[0].as<float>(), r.outputs[0].as<float>() + 4),
            (std::vector<float>{0, 4, 0, 8}));
  RunResult b = RunModel(m.m, {FloatTensor("x", {4}, {1, 2, 3, 4})}, {"b"});
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.err.find("input unused is missing"), std::string::npos) << b.err;
  // Plans are kept per input shapes: another shape is planned anew, the first still runs.
  Loaded open([] {
    GraphBuilder g;
    g.Input("x", kF, {});
    g.Proto().mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape();
    g.Node("Relu", {"x"}, {"y"});
    g.Output("y");
    return g.Bytes();
  }());
  ASSERT_NE(open.m, nullptr) << open.err;
  for (int64_t n : {3, 5, 3}) {
    RunResult o = RunModel(open.m, {FloatTensor("x", {n}, std::vector<float>(static_cast<size_t>(n), -1))}, {"y"});
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.outputs[0].dims, (std::vector<int64_t>{n}));
  }
}

TEST(OnnxRun, TheMemoryBudgetIsCheckedBeforeTheRun) {
  ASSERT_NE(Api(), nullptr);
  EXPECT_EQ(kRunnerMemoryBytes, uint64_t{512} << 20);
  // 1 MiB of weights, then three live tensors of 1 MiB at the run's peak (x, a, b).
  GraphBuilder g;
  g.Input("x", kF, {1 << 18});
  g.Floats("w", {1 << 18}, std::vector<float>(1 << 18, 1.0f));
  g.Node("Add", {"x", "w"}, {"a"});
  g.Node("Mul", {"a", "x"}, {"b"});
  g.Node("Sub", {"b", "a"}, {"y"});
  g.Output("y");
  Loaded m(g.Bytes());
  ASSERT_NE(m.m, nullptr) << m.err;
  std::vector<Owned> in = {FloatTensor("x", {1 << 18}, std::vector<float>(1 << 18, 2.0f))};
  RunResult refused = RunModel(m.m, in, {"y"}, uint64_t{3} << 20);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.err.find("the run needs 4 MiB, more than the 3 MiB allowed"), std::string::npos) << refused.err;
  RunResult ran = RunModel(m.m, in, {"y"}, uint64_t{4} << 20);
  ASSERT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(ran.outputs[0].as<float>()[0], 3.0f);  // (2 + 1) * 2 - 3
}

TEST(OnnxRun, StopIsAskedBetweenNodes) {
  ASSERT_NE(Api(), nullptr);
  GraphBuilder g;
  g.Input("x", kF, {4});
  std::string v = "x";
  for (int i = 0; i < 10; ++i) {
    std::string next = "r" + std::to_string(i);
    g.Node("Relu", {v}, {next});
    v = next;
  }
  g.Node("Identity", {v}, {"y"});
  g.Output("y");
  Loaded m(g.Bytes());
  ASSERT_NE(m.m, nullptr) << m.err;
  int asked = 0;
  auto stopAfterThree = [](void* p) { return ++*static_cast<int*>(p) > 3 ? 1 : 0; };
  RunResult r = RunModel(m.m, {FloatTensor("x", {4}, {1, 2, 3, 4})}, {"y"}, kRunnerMemoryBytes, stopAfterThree, &asked);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "stopped");
  EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace zar::vision::testing
