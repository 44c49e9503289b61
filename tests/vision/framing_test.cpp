#include "vision/framing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zar::vision {
namespace {

Tensor f32(std::string name, std::vector<int64_t> shape) {
  Tensor t{std::move(name), std::move(shape)};
  int64_t n = 1;
  for (int64_t d : t.Shape) n *= d;
  t.F32.assign(size_t(n), 0.5f);
  return t;
}

Tensor i64(std::string name, std::vector<int64_t> shape) {
  Tensor t{std::move(name), std::move(shape)};
  t.IsInt64 = true;
  int64_t n = 1;
  for (int64_t d : t.Shape) n *= d;
  t.I64.assign(size_t(n), 7);
  return t;
}

std::vector<Tensor> clipInputs() {
  return {i64("input_ids", {1, 77}), f32("pixel_values", {1, 3, 224, 224}), i64("attention_mask", {1, 77})};
}

TEST(Framing, RequestsHaveTheirLengthAndLayout) {
  wasm::Buffer one;
  ASSERT_TRUE(writeRequest(one, f32("model.onnx", {1, 3, 224, 224})));
  EXPECT_EQ(one.Text().size(), 602154u);
  EXPECT_EQ(one.Text().substr(0, 12), std::string("ZYRVIN01\0\0\x0a\0", 12));
  EXPECT_EQ(one.Text().substr(12, 10), "model.onnx");
  EXPECT_EQ(one.Text().substr(22, 8), std::string("\x04\0\0\0\x01\0\0\0", 8));
  float first;
  std::memcpy(&first, one.Text().data() + 42, 4);
  EXPECT_EQ(first, 0.5f);

  wasm::Buffer named;
  std::vector<Tensor> inputs = clipInputs();
  ASSERT_TRUE(writeRequestNamed(named, "model.onnx", "text_embeds", inputs));
  EXPECT_EQ(named.Text().size(), 603469u);
  EXPECT_EQ(named.Text().substr(0, 8), "ZYRVIN02");
  EXPECT_EQ(named.Text().substr(8, 2), std::string("\x0a\0", 2));
  EXPECT_EQ(named.Text().substr(20, 13), std::string("\x0b\0text_embeds", 13));
  EXPECT_EQ(named.Text()[33], 3);
  // The first input block: name, type int64, reserved, rank 2, 1 x 77, then 7 as int64.
  EXPECT_EQ(named.Text().substr(34, 11), std::string("\x09\0input_ids", 11));
  EXPECT_EQ(named.Text().substr(45, 14), std::string("\x01\0\x02\0\0\0\x01\0\0\0\x4d\0\0\0", 14));
  EXPECT_EQ(named.Text().substr(59, 8), std::string("\x07\0\0\0\0\0\0\0", 8));

  wasm::Buffer empty_output;
  ASSERT_TRUE(writeRequestNamed(empty_output, "m.onnx", "", std::span(inputs).first(1)));
  EXPECT_EQ(empty_output.Text().substr(8, 11), std::string("\x06\0m.onnx\0\0\x01", 11));
}

TEST(Framing, ChecksComeBeforeTheFirstByte) {
  struct Case {
    const char* what;
    Tensor t;
    const char* want;
  };
  Tensor short_list = f32("m", {2, 2});
  short_list.F32.pop_back();
  Tensor short_ints = i64("m", {3});
  short_ints.I64.push_back(1);
  Tensor bad_name = f32("m", {1});
  bad_name.Name = "a..b";
  std::vector<Case> cases = {
      {"rank 0", f32("m", {}), "vision: bad rank 0"},
      {"rank 9", f32("m", {1, 1, 1, 1, 1, 1, 1, 1, 1}), "vision: bad rank 9"},
      {"zero", Tensor{"m", {2, 0}}, "vision: zero dimension"},
      {"negative", Tensor{"m", {-1}}, "vision: zero dimension"},
      {"too many", Tensor{"m", {8388609}}, "vision: tensor too large"},
      {"overflow", Tensor{"m", {int64_t{1} << 40, int64_t{1} << 40}}, "vision: tensor too large"},
      {"f32 length", short_list, "vision: f32 length 3 != 4"},
      {"i64 length", short_ints, "vision: i64 length 4 != 3"},
      {"model name", bad_name, "vision: bad model name \"a..b\""},
  };
  for (const Case& c : cases) {
    wasm::Buffer w;
    Status st = writeRequest(w, c.t);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    EXPECT_TRUE(w.Text().empty()) << c.what;
  }
  wasm::Buffer w;
  ASSERT_TRUE(writeRequest(w, f32("m", {8388608})));
  EXPECT_EQ(w.Text().size(), 8 + 4 + 1 + 4 + 4 + 4u * 8388608);
}

TEST(Framing, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
      {"a..b", false},              {"a/b", false},                {"a b", false},
      {"café-ñandú_2.onnx", true},  {"٣", true},                   {"a\xff", false},
      {".hidden", true},            {"a+b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validModelName(c.name), c.ok) << c.name;
}

TEST(Framing, NamedRequestChecks) {
  std::vector<Tensor> inputs = clipInputs();
  struct Case {
    std::string model, output;
    std::vector<Tensor> inputs;
    const char* want;
  };
  std::vector<Case> cases = {
      {"a/b", "", inputs, "vision: bad model name \"a/b\""},
      {"m", "out put", inputs, "vision: bad output name \"out put\""},
      {"m", "", {}, "vision: bad input count 0"},
      {"m", "", std::vector<Tensor>(9, f32("x", {1})), "vision: bad input count 9"},
  };
  for (const Case& c : cases) {
    wasm::Buffer w;
    Status st = writeRequestNamed(w, c.model, c.output, c.inputs);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(w.Text().empty()) << c.want;
  }

  // A bad second input fails once the header and the first input are on the stream.
  wasm::Buffer first;
  ASSERT_TRUE(writeRequestNamed(first, "m", "", std::span(inputs).first(1)));
  for (const char* name : {"", "a..b"}) {
    std::vector<Tensor> two = {inputs[0], f32(name, {1})};
    wasm::Buffer w;
    Status st = writeRequestNamed(w, "m", "", two);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), Sprintf("vision: bad input name %q", std::string(name)));
    std::string header = first.Text();
    header[2 + 8 + 1 + 2] = 2;  // the count byte says two
    EXPECT_EQ(w.Text(), header);
  }
}

TEST(Framing, Replies) {
  auto read = [](std::string bytes) {
    wasm::BytesInput in(std::move(bytes));
    return readResponse(in);
  };
  std::string good("ZYRVOUT1\x02\0\0\0", 12);
  float v[2] = {1.5f, -2};
  good.append(reinterpret_cast<const char*>(v), 8);
  Result<std::vector<float>> ok = read(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<float>{1.5f, -2}));

  struct Case {
    std::string bytes;
    const char* want;
  };
  std::vector<Case> cases = {
      {"", "vision: read response: EOF"},
      {"ZYRV", "vision: read response: unexpected EOF"},
      {"ZYRVOUT2\x01\0\0\0\0\0\0\0", "vision: bad response magic"},
      {std::string("ZYRVOUT1\0\0\0\0", 12), "vision: bad output length 0"},
      {std::string("ZYRVOUT1\x01\0\x80\0", 12), "vision: bad output length 8388609"},
      {"ZYRVOUT1", "EOF"},
      {std::string("ZYRVOUT1\x02\0\0\0\0\0\0\0", 16), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Result<std::vector<float>> r = read(c.bytes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A reply that stops after its magic gives the stream's end, not wrapped.
  EXPECT_TRUE(read("ZYRVOUT1").error().Is(ErrEof));
}

TEST(Framing, RunnersReadBothRequestFormsBack) {
  wasm::Buffer w;
  Tensor image = f32("model.onnx", {1, 3, 4, 4});
  image.F32[5] = -3;
  ASSERT_TRUE(writeRequest(w, image));
  std::vector<Tensor> inputs = clipInputs();
  ASSERT_TRUE(writeRequestNamed(w, "model.onnx", "text_embeds", inputs));
  wasm::BytesInput in(w.Text());
  Result<std::optional<Request>> one = readRequest(in);
  ASSERT_TRUE(one && *one) << (one ? "" : one.error().Message());
  EXPECT_EQ((*one)->Model, "model.onnx");
  EXPECT_EQ((*one)->Output, "");
  ASSERT_EQ((*one)->Inputs.size(), 1u);
  EXPECT_EQ((*one)->Inputs[0].Name, "");
  EXPECT_EQ((*one)->Inputs[0].Shape, image.Shape);
  EXPECT_EQ((*one)->Inputs[0].F32, image.F32);
  Result<std::optional<Request>> two = readRequest(in);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->Output, "text_embeds");
  ASSERT_EQ((*two)->Inputs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*two)->Inputs[i].Name, inputs[i].Name);
    EXPECT_EQ((*two)->Inputs[i].IsInt64, inputs[i].IsInt64);
    EXPECT_EQ((*two)->Inputs[i].I64, inputs[i].I64);
    EXPECT_EQ((*two)->Inputs[i].F32, inputs[i].F32);
  }
  Result<std::optional<Request>> end = readRequest(in);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // Every field is checked as it arrives, before anything it announces is allocated.
  struct Case {
    std::string bytes;
    const char* want;
  };
  std::vector<Case> cases = {
      {"ZYRVIN09", "vision: bad request magic"},
      {std::string("ZYRVIN01\0\0\xff\xff", 12), "vision: name of 65535 bytes"},
      {std::string("ZYRVIN01\0\0\x02\0..", 14), "vision: bad model name \"..\""},
      {std::string("ZYRVIN01\x02\0\x01\0m\x01\0\0\0\x01\0\0\0", 21), "vision: bad element type 2"},
      {std::string("ZYRVIN01\0\0\x01\0m\x09\0\0\0", 17), "vision: bad rank 9"},
      {std::string("ZYRVIN01\0\0\x01\0m\x02\0\0\0\xff\xff\0\0\xff\xff\0\0", 25), "vision: tensor too large"},
      {std::string("ZYRVIN02\x01\0m\0\0\0", 14), "vision: bad input count 0"},
      {std::string("ZYRVIN01\0\0\x01\0m\x01\0\0\0\x02\0\0\0\0\0", 23), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    wasm::BytesInput bad(c.bytes);
    Result<std::optional<Request>> r = readRequest(bad);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  wasm::Buffer reply;
  const float v[] = {1.5f, -2};
  ASSERT_TRUE(writeResponse(reply, v));
  wasm::BytesInput back(reply.Text());
  EXPECT_EQ(*readResponse(back), (std::vector<float>{1.5f, -2}));
  EXPECT_FALSE(writeResponse(reply, std::span<const float>()));
}

}  // namespace
}  // namespace zar::vision
