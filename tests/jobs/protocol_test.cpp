#include "jobs/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

namespace zar::jobs {
namespace {

// Answers "warm" empty, "audio" like an audio conversion, anything else as Local does.
class StubRunner final : public Runner {
 public:
  zar::Result<Result> Run(const base::Context& ctx, Request req) override {
    if (req.Kind == "warm") return Result{};
    if (req.Kind == "audio") return Result{"ID3", "audio/mpeg", 0, 0, 1.5, 128000};
    if (req.Kind == "big") return Result{std::string(300000, 'x'), "text/plain"};
    return Local().Run(ctx, std::move(req));
  }
};

struct Served {
  Status status;
  std::string out;
};

// Serve over a pipe that carries input and then ends.
Served serve(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread feed([&] {
    (void)!::write(fds[1], input.data(), input.size());
    ::close(fds[1]);
  });
  std::ostringstream out;
  StubRunner runner;
  Status st = Serve(base::Context::Background(), fds[0], out, runner);
  feed.join();
  ::close(fds[0]);
  return {st, out.str()};
}

// The output after the hello line.
std::string replies(const std::string& out) { return out.substr(out.find('\n') + 1); }

TEST(Serve, GreetsOnceAndEndsWithItsInput) {
  Served s = serve("");
  ASSERT_TRUE(s.status.has_value());
  EXPECT_TRUE(s.out.starts_with("{\"proto\":1,\"version\":\"0.")) << s.out;  // the bare version
  EXPECT_NE(s.out.find(",\"pid\":" + std::to_string(::getpid()) + ","), std::string::npos) << s.out;
  EXPECT_TRUE(s.out.ends_with(
      ",\"kinds\":[\"draw.video\",\"draw.still\",\"draw.raster\",\"convert\",\"draw.executable-poster\"]}\n"))
      << s.out;
  EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 1);
}

TEST(Serve, AnswersEachCallWithItsId) {
  struct Case {
    std::string name, input, want;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown kind, id 0 echoed", "{\"id\":0,\"req\":{\"kind\":\"Convert\",\"root\":\"/\",\"path\":\"\"}}\n",
            "{\"id\":0,\"error\":\"jobs: unknown kind \\\"Convert\\\"\"}\n"},
           {"warm: the id alone", "{\"id\":1,\"req\":{\"kind\":\"warm\",\"root\":\"/x\",\"path\":\"\"}}",
            "{\"id\":1}\n"},
           {"audio: duration and bit rate", "{\"id\":7,\"req\":{\"kind\":\"audio\",\"root\":\"/\",\"path\":\"/a\"}}",
            "{\"id\":7,\"data\":\"SUQz\",\"type\":\"audio/mpeg\",\"duration\":1.5,\"bitrate\":128000}\n"},
           {"values without line breaks, split anywhere, unknown keys ignored",
            "{\"id\":2,\"x\":[1,{\"}\":\"]\"}],\"req\":{\"kind\":\"warm\"\n,\"root\":\"\",\"path\":\"\",\"bogus\":1}}"
            "{\"id\":3,\"req\":{\"kind\":\"bad\\\"kind\",\"root\":\"\",\"path\":\"\"}}",
            "{\"id\":2}\n{\"id\":3,\"error\":\"jobs: unknown kind \\\"bad\\\\\\\"kind\\\"\"}\n"},
           {"input ending inside a call",
            "{\"id\":1,\"req\":{\"kind\":\"warm\",\"root\":\"/x\",\"path\":\"\"}}\n{\"id\":2,\"re", "{\"id\":1}\n"},
       }) {
    SCOPED_TRACE(c.name);
    Served s = serve(c.input);
    ASSERT_TRUE(s.status.has_value()) << s.status.error().Message();
    EXPECT_EQ(replies(s.out), c.want);
  }
}

TEST(Serve, InputThatIsNotACallEndsTheChild) {
  struct Case {
    std::string input, want;
  };
  for (const Case& c : std::vector<Case>{
           {"hello\n", "invalid character 'h' looking for beginning of value"},
           {"{\"id\":1,\"req\":{\"kind\":\"warm\",\"root\":\"\",\"path\":\"\"}}\n{nope", ""},
           {"[1,2]\n", ""},
           {"{\"id\":\"one\",\"req\":{}}\n", ""},
       }) {
    SCOPED_TRACE(c.input);
    Served s = serve(c.input);
    ASSERT_FALSE(s.status.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(s.status.error().Message(), c.want);
    }
    EXPECT_FALSE(s.status.error().Is(ErrUnexpectedEOF));
  }
}

TEST(Serve, RepliesOfAnySizeCrossInOneLine) {
  Served s = serve("{\"id\":9,\"req\":{\"kind\":\"big\",\"root\":\"\",\"path\":\"\"}}");
  ASSERT_TRUE(s.status.has_value());
  std::string line = replies(s.out);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread feed([&] {
    (void)!::write(fds[1], line.data(), line.size());
    ::close(fds[1]);
  });
  ValueReader in(fds[0]);
  Reply rep;
  Status read = in.Read(rep);
  feed.join();
  ::close(fds[0]);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(rep.ID, 9u);
  EXPECT_EQ(rep.Data.bytes, std::string(300000, 'x'));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(Messages, RequestWritesKindRootAndPathAlwaysAndTheRestWhenSet) {
  Request bare;
  bare.Kind = "warm";
  EXPECT_EQ(*json::Encode(bare), "{\"kind\":\"warm\",\"root\":\"\",\"path\":\"\"}");
  Request poster;
  poster.Kind = std::string(kDrawExecutablePoster);
  poster.MaxEdge = 512;
  poster.SpoolPath = "/s";
  poster.VirtualBudgetUS = 5;
  poster.SpoolRoles = {{"rom", 0, ""}};
  EXPECT_EQ(*json::Encode(poster),
            "{\"kind\":\"draw.executable-poster\",\"root\":\"\",\"path\":\"\",\"maxEdge\":512,\"spoolPath\":\"/s\","
            "\"virtualBudgetUs\":5,\"spoolRoles\":[{\"role\":\"rom\",\"size\":0,\"sha256\":\"\"}]}");
}

}  // namespace
}  // namespace zar::jobs
