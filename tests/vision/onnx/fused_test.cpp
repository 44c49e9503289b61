// The convolution's fast paths against its plain ones on random weights: a Clip or Relu
// applied as the convolution writes against the same node run on its own, the vector
// kernel of a plane's depthwise convolution against the general one (the same plane
// twice along a third dimension), and weights packed at load against the same weights
// fed at run time, element for element, and a dense convolution run band by band
// with the depthwise one reading its result (and the pointwise one after that) against
// the nodes run apart.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "graph_builder.h"
#include "onnx_test.h"

namespace zar::vision::testing {
namespace {

constexpr int32_t kF = ::onnx::TensorProto::FLOAT;

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

int64_t Count(const std::vector<int64_t>& dims) {
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

struct ConvCase {
  const char* name;
  int64_t c, m, group, h, w, k, stride, dilation;
  int64_t pads[4];  // top, left, bottom, right
  const char* after;  // "Clip" (opset 13 bounds as inputs), "Clip7" (attributes) or "Relu"
};

// x -> Conv -> c -> after -> y, the convolution's result c an output of its own too;
// the weights "wt" are an initializer, or a graph input where fed.
std::string ConvThen(const ConvCase& t, int64_t depth, bool fed = false) {
  bool clip7 = std::string(t.after) == "Clip7";
  GraphBuilder g(clip7 ? 7 : 13);
  bool threeD = depth > 0;
  std::vector<int64_t> x = {1, t.c, t.h, t.w}, wd = {t.m, t.c / t.group, t.k, t.k};
  if (threeD) {
    x.insert(x.begin() + 2, depth);
    wd.insert(wd.begin() + 2, 1);
  }
  g.Input("x", kF, x);
  if (fed) {
    g.Input("wt", kF, wd);
  } else {
    g.Floats("wt", wd, Random(static_cast<size_t>(Count(wd)), 7));
  }
  g.Floats("b", {t.m}, Random(static_cast<size_t>(t.m), 8));
  auto* conv = g.Node("Conv", {"x", "wt", "b"}, {"c"});
  if (threeD) {
    GraphBuilder::Ints(conv, "strides", {1, t.stride, t.stride});
    GraphBuilder::Ints(conv, "dilations", {1, t.dilation, t.dilation});
    GraphBuilder::Ints(conv, "pads", {0, t.pads[0], t.pads[1], 0, t.pads[2], t.pads[3]});
  } else {
    GraphBuilder::Ints(conv, "strides", {t.stride, t.stride});
    GraphBuilder::Ints(conv, "dilations", {t.dilation, t.dilation});
    GraphBuilder::Ints(conv, "pads", {t.pads[0], t.pads[1], t.pads[2], t.pads[3]});
  }
  GraphBuilder::Int(conv, "group", t.group);
  std::string after = t.after;
  if (after == "Relu") {
    g.Node("Relu", {"c"}, {"y"});
  } else if (clip7) {
    auto* n = g.Node("Clip", {"c"}, {"y"});
    for (auto [key, v] : {std::pair{"min", -0.5f}, std::pair{"max", 0.75f}}) {
      auto* a = n->add_attribute();
      a->set_name(key);
      a->set_type(::onnx::AttributeProto::FLOAT);
      a->set_f(v);
    }
  } else {
    g.Floats("lo", {}, {-0.5f});
    g.Floats("hi", {}, {0.75f});
    g.Node("Clip", {"c", "lo", "hi"}, {"y"});
  }
  g.Output("y");
  g.Output("c");
  return g.Bytes();
}

const ConvCase kCases[] = {
    {"depthwise 3x3 over 7x7", 6, 6, 6, 7, 7, 3, 1, 1, {1, 1, 1, 1}, "Clip"},
    {"depthwise 3x3 stride 2, odd width", 5, 5, 5, 13, 37, 3, 2, 1, {1, 1, 1, 1}, "Clip7"},
    {"depthwise 5x5 stride 2, pads apart", 4, 4, 4, 20, 17, 5, 2, 1, {2, 0, 1, 2}, "Relu"},
    {"depthwise 3x3 dilated, rows past 16", 3, 3, 3, 9, 40, 3, 1, 2, {2, 2, 2, 2}, "Clip"},
    {"depthwise, no padding, stride 2", 3, 3, 3, 6, 33, 3, 2, 1, {0, 0, 0, 0}, "Clip"},
    {"depthwise 3x3, rows and blocks inside", 3, 3, 3, 19, 45, 3, 1, 1, {1, 1, 1, 1}, "Clip"},
    {"depthwise 3x3 stride 2, padded after only", 3, 3, 3, 24, 70, 3, 2, 1, {0, 0, 1, 1}, "Relu"},
    {"depthwise 3x3 stride 2 down, 1 across", 2, 2, 2, 17, 33, 3, 1, 1, {1, 0, 1, 2}, "Clip7"},
    {"depthwise 3x3 stride 2 over 29 columns", 3, 3, 3, 11, 29, 3, 2, 1, {1, 1, 1, 1}, "Relu"},
    {"depthwise 3x3 over 16 columns, padded after only", 2, 2, 2, 9, 16, 3, 1, 1, {0, 0, 2, 2}, "Clip"},
    {"pointwise", 24, 40, 1, 9, 11, 1, 1, 1, {0, 0, 0, 0}, "Relu"},
    {"dense 3x3 stride 2", 3, 16, 1, 15, 15, 3, 2, 1, {1, 1, 1, 1}, "Clip7"},
    {"grouped 3x3", 8, 8, 2, 10, 12, 3, 1, 1, {1, 1, 1, 1}, "Clip"},
};

TEST(OnnxFused, AClampAppliedAsTheConvolutionWritesAgreesWithItsOwnNode) {
  ASSERT_NE(Api(), nullptr);
  for (const ConvCase& t : kCases) {
    SCOPED_TRACE(t.name);
    Loaded m(ConvThen(t, 0));
    ASSERT_NE(m.m, nullptr) << m.err;
    std::vector<float> x = Random(static_cast<size_t>(t.c * t.h * t.w), 9);
    x[3] = NAN;  // passed on by both
    Owned in = FloatTensor("x", {1, t.c, t.h, t.w}, x);
    RunResult fused = RunModel(m.m, {in}, {"y"});
    ASSERT_TRUE(fused.ok) << fused.err;
    uint64_t fusedNodes = Api()->executed_nodes(m.m);
    // Asked for as well, the convolution's own result is written, and the clamp apart.
    RunResult plain = RunModel(m.m, {in}, {"c", "y"});
    ASSERT_TRUE(plain.ok) << plain.err;
    EXPECT_EQ(Api()->executed_nodes(m.m), fusedNodes);
    ASSERT_EQ(plain.outputs.size(), 2u);
    EXPECT_EQ(fused.outputs[0].dims, plain.outputs[1].dims);
    EXPECT_EQ(fused.outputs[0].bytes, plain.outputs[1].bytes);
    const Owned& c = plain.outputs[0];
    const Owned& y = fused.outputs[0];
    bool clamped = false, nan = false;
    for (int64_t i = 0; i < c.elems(); ++i) {
      float v = c.as<float>()[i];
      nan = nan || std::isnan(v);
      clamped = clamped || (!std::isnan(v) && v != y.as<float>()[i]);
    }
    EXPECT_TRUE(clamped);  // the bounds bit somewhere
    EXPECT_TRUE(nan);
  }
}

TEST(OnnxFused, APlanesDepthwiseKernelAgreesWithTheGeneralOne) {
  ASSERT_NE(Api(), nullptr);
  for (const ConvCase& t : kCases) {
    if (t.group != t.c) continue;
    SCOPED_TRACE(t.name);
    Loaded plane(ConvThen(t, 0)), deep(ConvThen(t, 2));
    ASSERT_NE(plane.m, nullptr) << plane.err;
    ASSERT_NE(deep.m, nullptr) << deep.err;
    const int64_t hw = t.h * t.w;
    std::vector<float> x = Random(static_cast<size_t>(t.c * hw), 10);
    std::vector<float> twice(static_cast<size_t>(2 * t.c * hw));
    for (int64_t ch = 0; ch < t.c; ++ch) {
      for (int64_t d = 0; d < 2; ++d) std::copy_n(x.begin() + ch * hw, hw, twice.begin() + (2 * ch + d) * hw);
    }
    RunResult a = RunModel(plane.m, {FloatTensor("x", {1, t.c, t.h, t.w}, x)}, {"c", "y"});
    RunResult b = RunModel(deep.m, {FloatTensor("x", {1, t.c, 2, t.h, t.w}, twice)}, {"c", "y"});
    ASSERT_TRUE(a.ok) << a.err;
    ASSERT_TRUE(b.ok) << b.err;
    for (size_t o = 0; o < 2; ++o) {
      const Owned &p = a.outputs[o], &q = b.outputs[o];
      ASSERT_EQ(p.dims.size(), 4u);
      ASSERT_EQ(q.elems(), 2 * p.elems());
      const int64_t plane2 = p.dims[2] * p.dims[3];
      for (int64_t ch = 0; ch < t.c; ++ch) {
        for (int64_t d = 0; d < 2; ++d) {
          for (int64_t i = 0; i < plane2; ++i) {
            ASSERT_EQ(p.as<float>()[ch * plane2 + i], q.as<float>()[(2 * ch + d) * plane2 + i])
                << "output " << o << " channel " << ch << " element " << i;
          }
        }
      }
    }
  }
}

// Dense convolutions whose weights are packed at load: rows that fill no whole strip,
// sums longer than one block of the product, columns in no whole panel, and the
// windowed path as well as the pointwise one.
const ConvCase kDense[] = {
    {"pointwise, 13 outputs of 400 channels", 400, 13, 1, 7, 7, 1, 1, 1, {0, 0, 0, 0}, "Relu"},
    {"pointwise, 3 channels to 25", 3, 25, 1, 5, 13, 1, 1, 1, {0, 0, 0, 0}, "Clip"},
    {"pointwise over a wide plane", 16, 37, 1, 11, 61, 1, 1, 1, {0, 0, 0, 0}, "Clip7"},
    {"dense 3x3 stride 2", 3, 17, 1, 15, 15, 3, 2, 1, {1, 1, 1, 1}, "Clip7"},
    {"dense 5x5, pads apart", 5, 7, 1, 9, 12, 5, 1, 1, {2, 0, 1, 2}, "Relu"},
    {"dense 3x3 over many rows", 3, 8, 1, 61, 9, 3, 1, 1, {1, 1, 1, 1}, "Clip"},
};

// The convolution of x (1 x c x h x w) with weights wt and bias b written out, in double.
double DirectConv(const ConvCase& t, const std::vector<float>& x, const std::vector<float>& wt,
                  const std::vector<float>& b, int64_t m, int64_t oh, int64_t ow) {
  double sum = b[static_cast<size_t>(m)];
  for (int64_t c = 0; c < t.c; ++c) {
    for (int64_t kh = 0; kh < t.k; ++kh) {
      for (int64_t kw = 0; kw < t.k; ++kw) {
        const int64_t ih = oh * t.stride - t.pads[0] + kh * t.dilation, iw = ow * t.stride - t.pads[1] + kw * t.dilation;
        if (ih < 0 || ih >= t.h || iw < 0 || iw >= t.w) continue;
        sum += double(x[static_cast<size_t>((c * t.h + ih) * t.w + iw)]) *
               wt[static_cast<size_t>(((m * t.c + c) * t.k + kh) * t.k + kw)];
      }
    }
  }
  return sum;
}

TEST(OnnxFused, WeightsPackedAtLoadAgreeWithTheSameWeightsFedAtRunTime) {
  ASSERT_NE(Api(), nullptr);
  for (const ConvCase& t : kDense) {
    SCOPED_TRACE(t.name);
    Loaded packed(ConvThen(t, 0)), fed(ConvThen(t, 0, true));
    ASSERT_NE(packed.m, nullptr) << packed.err;
    ASSERT_NE(fed.m, nullptr) << fed.err;
    std::vector<float> x = Random(static_cast<size_t>(t.c * t.h * t.w), 14);
    const std::vector<float> weights = Random(static_cast<size_t>(t.m * t.c * t.k * t.k), 7);
    const std::vector<float> bias = Random(static_cast<size_t>(t.m), 8);
    Owned wt = FloatTensor("wt", {t.m, t.c, t.k, t.k}, weights);
    // Finite input first: every element against the sum written out.
    RunResult direct = RunModel(packed.m, {FloatTensor("x", {1, t.c, t.h, t.w}, x)}, {"c"});
    ASSERT_TRUE(direct.ok) << direct.err;
    const Owned& c = direct.outputs[0];
    ASSERT_EQ(c.dims.size(), 4u);
    for (int64_t m = 0; m < t.m; ++m) {
      for (int64_t oh = 0; oh < c.dims[2]; ++oh) {
        for (int64_t ow = 0; ow < c.dims[3]; ++ow) {
          const float got = c.as<float>()[(m * c.dims[2] + oh) * c.dims[3] + ow];
          ASSERT_NEAR(got, DirectConv(t, x, weights, bias, m, oh, ow), 1e-4) << m << " " << oh << " " << ow;
        }
      }
    }
    x[5] = NAN;
    Owned in = FloatTensor("x", {1, t.c, t.h, t.w}, x);
    RunResult a = RunModel(packed.m, {in}, {"c", "y"});
    RunResult b = RunModel(fed.m, {in, wt}, {"c", "y"});
    ASSERT_TRUE(a.ok) << a.err;
    ASSERT_TRUE(b.ok) << b.err;
    for (size_t o = 0; o < 2; ++o) {
      const Owned &p = a.outputs[o], &q = b.outputs[o];
      ASSERT_EQ(p.dims, q.dims);
      for (int64_t i = 0; i < p.elems(); ++i) {
        const float u = p.as<float>()[i], v = q.as<float>()[i];
        ASSERT_TRUE(u == v || (std::isnan(u) && std::isnan(v))) << "output " << o << " element " << i;
      }
    }
  }
}

// x -> Conv (pointwise, or head_k x head_k at a stride of head_stride padded by half the
// kernel) -> Clip(0, 6) -> mid -> 3 x 3 depthwise Conv -> Clip(-0.5, 0.75)
// -> dw, then where tail is set a pointwise Conv to tail channels (and a Relu where
// asked) -> y; without a tail, dw is y.
struct ChainCase {
  const char* name;
  int64_t n, c, m, h, w, stride;
  int64_t pads[4];  // top, left, bottom, right
  int64_t tail = 0;
  bool tailRelu = false;
  int64_t headK = 1, headStride = 1;
  int64_t midH() const { return (h + 2 * (headK / 2) - headK) / headStride + 1; }
  int64_t midW() const { return (w + 2 * (headK / 2) - headK) / headStride + 1; }
};

struct ChainWeights {
  std::vector<float> w1, b1, w2, b2, w3, b3;
};

std::string PointwiseThenDepthwise(const ChainCase& t, const ChainWeights& cw) {
  GraphBuilder g(13);
  g.Input("x", kF, {t.n, t.c, t.h, t.w});
  g.Floats("w1", {t.m, t.c, t.headK, t.headK}, cw.w1);
  g.Floats("b1", {t.m}, cw.b1);
  g.Floats("w2", {t.m, 1, 3, 3}, cw.w2);
  g.Floats("b2", {t.m}, cw.b2);
  g.Floats("zero", {}, {0.0f});
  g.Floats("six", {}, {6.0f});
  g.Floats("lo", {}, {-0.5f});
  g.Floats("hi", {}, {0.75f});
  auto* head = g.Node("Conv", {"x", "w1", "b1"}, {"p"});
  const int64_t hp = t.headK / 2;
  GraphBuilder::Ints(head, "strides", {t.headStride, t.headStride});
  GraphBuilder::Ints(head, "pads", {hp, hp, hp, hp});
  g.Node("Clip", {"p", "zero", "six"}, {"mid"});
  auto* dw = g.Node("Conv", {"mid", "w2", "b2"}, {"d"});
  GraphBuilder::Int(dw, "group", t.m);
  GraphBuilder::Ints(dw, "strides", {t.stride, t.stride});
  GraphBuilder::Ints(dw, "pads", {t.pads[0], t.pads[1], t.pads[2], t.pads[3]});
  g.Node("Clip", {"d", "lo", "hi"}, {t.tail ? "dw" : "y"});
  if (t.tail) {
    g.Floats("w3", {t.tail, t.m, 1, 1}, cw.w3);
    g.Floats("b3", {t.tail}, cw.b3);
    g.Node("Conv", {"dw", "w3", "b3"}, {t.tailRelu ? "q" : "y"});
    if (t.tailRelu) g.Node("Relu", {"q"}, {"y"});
    g.Output("dw");
  }
  g.Output("y");
  g.Output("mid");
  return g.Bytes();
}

// Planes tall and wide enough for several bands of rows (the rows a band shares with
// the one before kept), channels in no whole strip of the product, both strides,
// padding on one side only and none, a batch of two, and depthwise results large enough
// for the pointwise convolution reading them to join.
const ChainCase kChains[] = {
    {"stride 1 over many bands", 1, 16, 64, 70, 64, 1, {1, 1, 1, 1}},
    {"stride 2 over many bands, odd sizes", 1, 8, 52, 67, 75, 2, {1, 1, 1, 1}},
    {"stride 2, padded after only", 1, 5, 40, 48, 90, 2, {0, 0, 1, 1}},
    {"no padding, 13 channels", 1, 3, 13, 21, 19, 1, {0, 0, 0, 0}},
    {"a batch of two, small plane", 2, 24, 30, 7, 7, 1, {1, 1, 1, 1}},
    {"uneven pads", 1, 4, 25, 33, 41, 2, {1, 0, 0, 1}},
    {"a plane wide enough for several bands of a few channels", 1, 4, 24, 20, 600, 1, {1, 1, 1, 1}},
    {"then a pointwise one to 20 channels", 1, 8, 64, 66, 64, 1, {1, 1, 1, 1}, 20},
    {"stride 2, then a pointwise one and a Relu", 1, 6, 52, 160, 131, 2, {1, 1, 1, 1}, 13, true},
    {"a batch of two, then a pointwise one", 2, 3, 28, 100, 100, 1, {0, 1, 1, 0}, 12},
    {"a 3x3 stride 2 head, then a pointwise one", 1, 3, 32, 224, 224, 1, {1, 1, 1, 1}, 16, false, 3, 2},
    {"a 3x3 head over many bands", 1, 5, 20, 40, 90, 2, {1, 1, 1, 1}, 0, false, 3, 1},
};

TEST(OnnxFused, AConvolutionRunWithTheDepthwiseOneAfterItAgreesWithTheNodesApart) {
  ASSERT_NE(Api(), nullptr);
  for (const ChainCase& t : kChains) {
    SCOPED_TRACE(t.name);
    const int64_t hh = t.midH(), hw = t.midW(), hk = t.headK, hp = hk / 2;
    ChainWeights cw{Random(static_cast<size_t>(t.m * t.c * hk * hk), 21), Random(static_cast<size_t>(t.m), 22),
                    Random(static_cast<size_t>(t.m * 9), 23),   Random(static_cast<size_t>(t.m), 24),
                    Random(static_cast<size_t>(t.tail * t.m), 26), Random(static_cast<size_t>(t.tail), 27)};
    Loaded m(PointwiseThenDepthwise(t, cw));
    ASSERT_NE(m.m, nullptr) << m.err;
    std::vector<float> x = Random(static_cast<size_t>(t.n * t.c * t.h * t.w), 25);
    // Finite input first: every element against the convolutions written out.
    RunResult chained = RunModel(m.m, {FloatTensor("x", {t.n, t.c, t.h, t.w}, x)}, {"y"});
    ASSERT_TRUE(chained.ok) << chained.err;
    uint64_t chainedNodes = Api()->executed_nodes(m.m);
    const Owned& y = chained.outputs[0];
    ASSERT_EQ(y.dims.size(), 4u);
    const int64_t oh1 = y.dims[2], ow1 = y.dims[3], plane = oh1 * ow1;
    EXPECT_EQ(oh1, (hh + t.pads[0] + t.pads[2] - 3) / t.stride + 1);
    EXPECT_EQ(ow1, (hw + t.pads[1] + t.pads[3] - 3) / t.stride + 1);
    std::vector<double> mid(static_cast<size_t>(t.n * t.m * hh * hw)), dw(static_cast<size_t>(t.n * t.m * plane));
    for (int64_t b = 0; b < t.n; ++b) {
      for (int64_t ch = 0; ch < t.m; ++ch) {
        for (int64_t i = 0; i < hh * hw; ++i) {
          double sum = cw.b1[static_cast<size_t>(ch)];
          for (int64_t k = 0; k < t.c; ++k) {
            for (int64_t kh = 0; kh < hk; ++kh) {
              for (int64_t kw = 0; kw < hk; ++kw) {
                const int64_t ih = i / hw * t.headStride - hp + kh, iw = i % hw * t.headStride - hp + kw;
                if (ih < 0 || ih >= t.h || iw < 0 || iw >= t.w) continue;
                sum += double(cw.w1[static_cast<size_t>(((ch * t.c + k) * hk + kh) * hk + kw)]) *
                       x[static_cast<size_t>(((b * t.c + k) * t.h + ih) * t.w + iw)];
              }
            }
          }
          mid[static_cast<size_t>((b * t.m + ch) * hh * hw + i)] = std::clamp(sum, 0.0, 6.0);
        }
        for (int64_t oh = 0; oh < oh1; ++oh) {
          for (int64_t ow = 0; ow < ow1; ++ow) {
            double sum = cw.b2[static_cast<size_t>(ch)];
            for (int64_t kh = 0; kh < 3; ++kh) {
              for (int64_t kw = 0; kw < 3; ++kw) {
                const int64_t ih = oh * t.stride - t.pads[0] + kh, iw = ow * t.stride - t.pads[1] + kw;
                if (ih < 0 || ih >= hh || iw < 0 || iw >= hw) continue;
                sum += cw.w2[static_cast<size_t>(ch * 9 + kh * 3 + kw)] *
                       mid[static_cast<size_t>(((b * t.m + ch) * hh + ih) * hw + iw)];
              }
            }
            dw[static_cast<size_t>((b * t.m + ch) * plane + oh * ow1 + ow)] = std::clamp(sum, -0.5, 0.75);
          }
        }
      }
      const int64_t outs = t.tail ? t.tail : t.m;
      ASSERT_EQ(y.dims[1], outs);
      for (int64_t o = 0; o < outs; ++o) {
        for (int64_t i = 0; i < plane; ++i) {
          double want = dw[static_cast<size_t>((b * t.m + (t.tail ? 0 : o)) * plane + i)];
          if (t.tail) {
            want = cw.b3[static_cast<size_t>(o)];
            for (int64_t ch = 0; ch < t.m; ++ch) {
              want += double(cw.w3[static_cast<size_t>(o * t.m + ch)]) * dw[static_cast<size_t>((b * t.m + ch) * plane + i)];
            }
            if (t.tailRelu) want = std::max(want, 0.0);
          }
          ASSERT_NEAR(y.as<float>()[(b * outs + o) * plane + i], want, 1e-4) << b << " " << o << " " << i;
        }
      }
    }
    // With NaN and infinities in, element for element against the nodes run apart (the
    // results between them asked for as well: the depthwise one's keeps only the last
    // link apart).
    x[7] = NAN;
    x[static_cast<size_t>(t.c * t.h * t.w / 2)] = INFINITY;
    x.back() = -INFINITY;
    Owned in = FloatTensor("x", {t.n, t.c, t.h, t.w}, x);
    RunResult a = RunModel(m.m, {in}, {"y"});
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_EQ(Api()->executed_nodes(m.m), chainedNodes);
    std::vector<std::vector<std::string>> apart = {{"y", "mid"}};
    if (t.tail) apart.push_back({"y", "dw"});
    for (const std::vector<std::string>& asked : apart) {
      SCOPED_TRACE(asked[1]);
      RunResult b = RunModel(m.m, {in}, asked);
      ASSERT_TRUE(b.ok) << b.err;
      EXPECT_EQ(Api()->executed_nodes(m.m), chainedNodes);
      const Owned &p = a.outputs[0], &q = b.outputs[0];
      ASSERT_EQ(p.dims, q.dims);
      bool nan = false;
      for (int64_t i = 0; i < p.elems(); ++i) {
        const float u = p.as<float>()[i], v = q.as<float>()[i];
        nan = nan || std::isnan(u);
        ASSERT_TRUE(std::memcmp(&u, &v, 4) == 0 || (std::isnan(u) && std::isnan(v))) << "element " << i;
      }
      EXPECT_TRUE(nan);
    }
  }
}

// A product of one row (a classifier's last layer) goes the matrix-vector way: every
// transpose and scale agrees with the sum written out.
TEST(OnnxFused, AProductOfOneRowAgreesWithTheSumWrittenOut) {
  ASSERT_NE(Api(), nullptr);
  const int64_t K = 37, N = 23;
  for (int transA : {0, 1}) {
    for (int transB : {0, 1}) {
      SCOPED_TRACE(std::to_string(transA) + std::to_string(transB));
      GraphBuilder g(13);
      std::vector<int64_t> ad = transA ? std::vector<int64_t>{K, 1} : std::vector<int64_t>{1, K};
      std::vector<int64_t> bd = transB ? std::vector<int64_t>{N, K} : std::vector<int64_t>{K, N};
      std::vector<float> b = Random(static_cast<size_t>(K * N), 11), c = Random(static_cast<size_t>(N), 12);
      g.Input("a", kF, ad);
      g.Floats("b", bd, b);
      g.Floats("c", {N}, c);
      auto* n = g.Node("Gemm", {"a", "b", "c"}, {"y"});
      GraphBuilder::Int(n, "transA", transA);
      GraphBuilder::Int(n, "transB", transB);
      for (auto [key, v] : {std::pair{"alpha", 0.5f}, std::pair{"beta", 2.0f}}) {
        auto* attr = n->add_attribute();
        attr->set_name(key);
        attr->set_type(::onnx::AttributeProto::FLOAT);
        attr->set_f(v);
      }
      g.Output("y");
      Loaded m(g.Bytes());
      ASSERT_NE(m.m, nullptr) << m.err;
      std::vector<float> a = Random(static_cast<size_t>(K), 13);
      RunResult r = RunModel(m.m, {FloatTensor("a", ad, a)}, {"y"});
      ASSERT_TRUE(r.ok) << r.err;
      ASSERT_EQ(r.outputs[0].dims, (std::vector<int64_t>{1, N}));
      for (int64_t j = 0; j < N; ++j) {
        double sum = 0;
        for (int64_t k = 0; k < K; ++k) sum += double(a[k]) * b[transB ? j * K + k : k * N + j];
        EXPECT_NEAR(r.outputs[0].as<float>()[j], 0.5 * sum + 2.0 * c[j], 1e-4) << j;
      }
    }
  }
}

}  // namespace
}  // namespace zar::vision::testing
