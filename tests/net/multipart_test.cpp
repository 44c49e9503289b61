#include "net/multipart.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zar::net {
namespace {

const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// Hands out its bytes at most step at a time and counts what was taken.
class SteppedBody : public BodyReader {
 public:
  SteppedBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size() - at_});
    std::copy_n(data_.data() + at_, take, buf);
    at_ += take;
    return take;
  }
  size_t taken() const { return at_; }

 private:
  std::string data_;
  size_t step_;
  size_t at_ = 0;
};

std::string part(const std::string& disposition, const std::string& content, const std::string& type = "") {
  std::string out = "--" + kBoundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  return out + "\r\n" + content + "\r\n";
}
std::string closing() { return "--" + kBoundary + "--\r\n"; }

struct Sent {
  Request req;
  std::shared_ptr<SteppedBody> body;
};
Sent send(std::string body, size_t step = 1 << 20, std::string type = "") {
  auto r = NewRequest("POST", "/upload");
  EXPECT_TRUE(r);
  r->Headers.Set("Content-Type", type.empty() ? "multipart/form-data; boundary=" + kBoundary : type);
  auto reader = std::make_shared<SteppedBody>(std::move(body), step);
  r->SetBody(reader);
  return {std::move(*r), reader};
}

MultipartLimits imageLimits(size_t file_bytes = 256) {
  return MultipartLimits{.FileField = "image", .FileBytes = file_bytes, .OtherBytes = 4096};
}

TEST(Multipart, ReadsFieldsAndTheAskedFileWhateverTheReadSizes) {
  // A preamble, a field, another file, the kept file with a boundary-like line inside,
  // a field after it and an epilogue, as browsers and hand-written clients send them.
  const std::string file = "JPEG\r\n--" + kBoundary + "X not a delimiter\r\n" + std::string("\x00\xff end", 6);
  const std::string body = "preamble to ignore\r\n" + part(R"(name="claim")", "abc") +
                           part(R"(name="other"; filename="a.txt")", "other file bytes", "text/plain") +
                           part(R"(name="image"; filename="poster \"1\".jpg")", file, "image/jpeg") +
                           part("name=note", "line one\r\nline two") + closing() + "epilogue";
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, body.size()}) {
    Sent s = send(body, step);
    auto form = ReadMultipartForm(s.req, imageLimits());
    ASSERT_TRUE(form) << step << ": " << form.error().Message();
    EXPECT_EQ(form->Value("claim"), "abc");
    EXPECT_EQ(form->Value("note"), "line one\r\nline two");
    EXPECT_EQ(form->Value("other"), "");  // a file part is no text field
    ASSERT_TRUE(form->File);
    EXPECT_EQ(form->File->Bytes, file);
    EXPECT_FALSE(form->File->Truncated);
    EXPECT_EQ(form->File->Filename, "poster \"1\".jpg");
    EXPECT_EQ(form->File->ContentType, "image/jpeg");
  }
}

TEST(Multipart, KeepsTheFileToItsBoundAndReadsNoFurther) {
  const size_t kKeep = 131073;
  struct Case {
    size_t size;
    bool truncated;
  };
  for (Case c : {Case{kKeep - 1, false}, Case{kKeep, false}, Case{kKeep + 1, true}, Case{1 << 20, true}}) {
    std::string image(c.size, 'j');
    Sent s = send(part(R"(name="claim")", "first") + part(R"(name="image"; filename="blob")", image) +
                      part(R"(name="late")", "after") + closing(),
                  8192);
    auto form = ReadMultipartForm(s.req, imageLimits(kKeep));
    ASSERT_TRUE(form) << form.error().Message();
    ASSERT_TRUE(form->File);
    EXPECT_EQ(form->File->Truncated, c.truncated) << c.size;
    EXPECT_EQ(form->File->Bytes.size(), std::min(c.size, kKeep));
    EXPECT_EQ(form->File->ContentType, "application/octet-stream");
    EXPECT_EQ(form->Value("claim"), "first");
    // A file cut short ends the reading: what follows it was never read.
    EXPECT_EQ(form->Value("late"), c.truncated ? "" : "after");
    if (c.truncated) {
      EXPECT_LT(s.body->taken(), kKeep + 512) << c.size;
    }
  }
}

TEST(Multipart, PartsThatAreNotTheAskedFile) {
  // A field named like the file but without a filename is a text field; only the first
  // file of the name is kept; a part without form-data disposition is skipped.
  Sent s = send(part(R"(name="image")", "text") + part(R"(name="image"; filename="")", "one") +
                part(R"(name="image"; filename="b")", "two") +
                "--" + kBoundary + "\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nskipped\r\n" + closing());
  auto form = ReadMultipartForm(s.req, imageLimits());
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->Value("image"), "text");
  ASSERT_TRUE(form->File);
  EXPECT_EQ(form->File->Bytes, "one");
  EXPECT_EQ(form->Value("x"), "");
  ASSERT_EQ(form->Fields.size(), 1u);
}

TEST(Multipart, RefusesBrokenAndOversizedForms) {
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    const Sentinel* want;
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {"another media type", "application/json", "{}", &ErrMultipartInvalid},
      {"multipart of another kind", "multipart/mixed; boundary=" + kBoundary, closing(), &ErrMultipartInvalid},
      {"no boundary", "multipart/form-data", closing(), &ErrMultipartInvalid},
      {"a boundary of 71 characters", "multipart/form-data; boundary=" + std::string(71, 'b'), closing(),
       &ErrMultipartInvalid},
      {"no delimiter at all", "", "just bytes", &ErrMultipartInvalid},
      {"no closing delimiter", "", part(R"(name="a")", "v").substr(0, 60), &ErrMultipartInvalid},
      {"garbage after a delimiter line", "", "--" + kBoundary + "\r\n" + "--" + kBoundary + "junk", &ErrMultipartInvalid},
      {"an empty body", "", "", &ErrMultipartInvalid},
      {"a text field past the bound", "", part(R"(name="a")", big) + closing(), &ErrMultipartTooLarge},
      {"another file past the bound", "", part(R"(name="f"; filename="f")", big) + closing(), &ErrMultipartTooLarge},
      {"a preamble past the bound", "", big + "\r\n" + closing(), &ErrMultipartTooLarge},
      {"headers past the bound", "", "--" + kBoundary + "\r\nX-Long: " + big + "\r\n\r\nv\r\n" + closing(),
       &ErrMultipartTooLarge},
  };
  for (const Case& c : cases) {
    Sent s = send(c.body, 512, c.type);
    auto form = ReadMultipartForm(s.req, imageLimits());
    ASSERT_FALSE(form) << c.what;
    EXPECT_TRUE(form.error().Is(*c.want)) << c.what << ": " << form.error().Message();
  }
}

TEST(Multipart, BoundaryParameterForms) {
  EXPECT_EQ(*MultipartBoundary(R"(Multipart/Form-Data; charset=utf-8; BOUNDARY="a b'()+_,-./:=?")"), "a b'()+_,-./:=?");
  EXPECT_EQ(*MultipartBoundary("multipart/form-data;boundary=xyz;"), "xyz");
  EXPECT_FALSE(MultipartBoundary(R"(multipart/form-data; boundary="ends in space ")"));
  EXPECT_FALSE(MultipartBoundary(R"(multipart/form-data; boundary="unclosed)"));
}

}  // namespace
}  // namespace zar::net
