// The node tests of Debian's libonnx-testdata as the runner's conformance suite: one
// case per test folder whose graph uses only operators and element types the runner
// has; the rest are listed, grouped by what they need.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "onnx_test.h"

namespace zar::vision::testing {
namespace {

const std::string kRoot = ZAR_ONNX_NODE_TESTS;

bool ReadProto(const std::string& path, google::protobuf::MessageLite* msg) {
  Result<std::string> bytes = base::ReadFileLimited(path, size_t{1} << 30);
  return bytes && msg->ParseFromString(*bytes);
}

std::vector<std::string> Entries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool KnownType(int32_t t) {
  return t == ZAR_ONNX_FLOAT || t == ZAR_ONNX_INT32 || t == ZAR_ONNX_INT64 || t == ZAR_ONNX_BOOL;
}

// Why the runner cannot take a test's graph ("" when it can): an operator with its
// opset, an element type, or training mode.
std::string SkipReason(const ::onnx::ModelProto& m) {
  int64_t opset = 0;
  for (const auto& o : m.opset_import()) {
    if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
  }
  if (opset < 7 || opset > 17) return "opset " + std::to_string(opset);
  for (const auto& n : m.graph().node()) {
    if (!n.domain().empty() && n.domain() != "ai.onnx") return "operator " + n.domain() + "." + n.op_type();
    if (!Api()->supports(n.op_type().c_str(), opset)) return "operator " + n.op_type();
  }
  auto typeOf = [](const ::onnx::ValueInfoProto& v) {
    return v.type().has_tensor_type() ? v.type().tensor_type().elem_type() : -1;
  };
  for (const auto& v : m.graph().input()) {
    if (!KnownType(typeOf(v))) return "type " + std::to_string(typeOf(v));
  }
  for (const auto& v : m.graph().output()) {
    if (!KnownType(typeOf(v))) return "type " + std::to_string(typeOf(v));
  }
  for (const auto& t : m.graph().initializer()) {
    if (!KnownType(t.data_type())) return "type " + std::to_string(t.data_type());
  }
  for (const auto& n : m.graph().node()) {
    bool training = n.op_type() == "Dropout" && n.input_size() > 2 && !n.input(2).empty();
    for (const auto& a : n.attribute()) training = training || (a.name() == "training_mode" && a.i() != 0);
    if (training) return "training mode of " + n.op_type();
  }
  return "";
}

struct Catalogue {
  std::vector<std::string> run;
  std::map<std::string, std::vector<std::string>> skipped;  // reason -> tests
};

const Catalogue& Tests() {
  static const Catalogue c = [] {
    Catalogue c;
    if (!Api()) return c;
    for (const std::string& t : Entries(kRoot, "test_")) {
      ::onnx::ModelProto m;
      if (!ReadProto(kRoot + "/" + t + "/model.onnx", &m)) {
        c.skipped["unreadable model"].push_back(t);
        continue;
      }
      std::string why = SkipReason(m);
      if (why.empty()) {
        c.run.push_back(t);
      } else {
        c.skipped[why].push_back(t);
      }
    }
    return c;
  }();
  return c;
}

::testing::AssertionResult Same(const Owned& want, const Owned& got) {
  if (want.type != got.type) return ::testing::AssertionFailure() << "type " << got.type << ", want " << want.type;
  if (want.dims != got.dims) {
    return ::testing::AssertionFailure() << "shape of " << got.dims.size() << " dimensions differs";
  }
  for (int64_t i = 0; i < want.elems(); ++i) {
    switch (want.type) {
      case ZAR_ONNX_FLOAT: {
        float a = got.as<float>()[i], b = want.as<float>()[i];
        if (std::isnan(b) ? !std::isnan(a) : !(std::fabs(a - b) <= 1e-7 + 1e-3 * std::fabs(b))) {
          return ::testing::AssertionFailure() << "element " << i << ": " << a << ", want " << b;
        }
        break;
      }
      case ZAR_ONNX_INT64:
        if (got.as<int64_t>()[i] != want.as<int64_t>()[i]) return ::testing::AssertionFailure() << "element " << i;
        break;
      case ZAR_ONNX_INT32:
        if (got.as<int32_t>()[i] != want.as<int32_t>()[i]) return ::testing::AssertionFailure() << "element " << i;
        break;
      default:
        if ((got.as<uint8_t>()[i] != 0) != (want.as<uint8_t>()[i] != 0)) {
          return ::testing::AssertionFailure() << "element " << i;
        }
    }
  }
  return ::testing::AssertionSuccess();
}

class OnnxNode : public ::testing::TestWithParam<std::string> {};

TEST_P(OnnxNode, MatchesTheSuite) {
  ASSERT_NE(Api(), nullptr);
  const std::string dir = kRoot + "/" + GetParam();
  Result<std::string> bytes = base::ReadFileLimited(dir + "/model.onnx", size_t{1} << 30);
  ASSERT_TRUE(bytes);
  ::onnx::ModelProto proto;
  ASSERT_TRUE(proto.ParseFromString(*bytes));
  std::set<std::string> inits;
  for (const auto& t : proto.graph().initializer()) inits.insert(t.name());
  std::vector<std::string> inputNames, outputNames;
  for (const auto& v : proto.graph().input()) {
    if (!inits.count(v.name())) inputNames.push_back(v.name());
  }
  for (const auto& v : proto.graph().output()) outputNames.push_back(v.name());
  Loaded model(*bytes);
  ASSERT_NE(model.m, nullptr) << model.err;
  std::vector<std::string> sets = Entries(dir, "test_data_set_");
  ASSERT_FALSE(sets.empty());
  for (const std::string& set : sets) {
    SCOPED_TRACE(set);
    std::vector<Owned> inputs;
    for (size_t i = 0;; ++i) {
      ::onnx::TensorProto t;
      if (!ReadProto(dir + "/" + set + "/input_" + std::to_string(i) + ".pb", &t)) break;
      Owned o = FromProto(t);
      if (i < inputNames.size()) o.name = inputNames[i];
      inputs.push_back(std::move(o));
    }
    RunResult r = RunModel(model.m, inputs, outputNames);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.outputs.size(), outputNames.size());
    for (size_t i = 0; i < outputNames.size(); ++i) {
      ::onnx::TensorProto want;
      ASSERT_TRUE(ReadProto(dir + "/" + set + "/output_" + std::to_string(i) + ".pb", &want));
      EXPECT_TRUE(Same(FromProto(want), r.outputs[i])) << "output " << outputNames[i];
    }
  }
}

// Without the test data the listing test below fails instead.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OnnxNode);
INSTANTIATE_TEST_SUITE_P(Node, OnnxNode, ::testing::ValuesIn(Tests().run),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(OnnxConformance, ListsTheTestsItSkipsByOperatorAndType) {
  ASSERT_NE(Api(), nullptr) << NativeTable().error().Message();
  const Catalogue& c = Tests();
  size_t skipped = 0;
  for (const auto& [why, tests] : c.skipped) {
    skipped += tests.size();
    std::string names;
    for (const std::string& t : tests) names += " " + t;
    std::printf("skipped (%s): %zu:%s\n", why.c_str(), tests.size(), names.c_str());
  }
  std::printf("node tests run: %zu, skipped: %zu\n", c.run.size(), skipped);
  EXPECT_FALSE(c.run.empty());
  EXPECT_EQ(c.skipped.count("unreadable model"), 0u);
}

}  // namespace
}  // namespace zar::vision::testing
