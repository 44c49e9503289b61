// The readers of the room event socket's incoming messages.
#include "hub/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zar::hub {
namespace {

json::Value message(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(HubEventMessages, TypeAndPathAreTrimmedStrings) {
  struct Case {
    std::string text;
    std::string type;  // or the refusal
    std::string path;
  };
  const std::vector<Case> cases = {
      {R"({"type":" heartbeat ","path":"  notes/a.md\t"})", "heartbeat", "notes/a.md"},
      {R"({"path":""})", "event type required", ""},
      {R"({"type":null,"path":null})", "invalid event type", "invalid path"},
      {R"({"type":7,"path":["a"]})", "invalid event type", "invalid path"},
      {R"({"type":"livedoc_join"})", "livedoc_join", "path required"},
  };
  for (const Case& c : cases) {
    json::Value m = message(c.text);
    auto type = parseEventType(m);
    EXPECT_EQ(type ? *type : type.error().Message(), c.type) << c.text;
    auto path = parseLiveDocPath(m);
    EXPECT_EQ(path ? *path : path.error().Message(), c.path) << c.text;
  }
}

TEST(HubEventMessages, AnchorAndHeadAreOptionalIntegers) {
  struct Case {
    std::string text;
    int64_t anchor, head;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {R"({})", 0, 0, ""},
      {R"({"anchor":-3,"head":9223372036854775807})", -3, 9223372036854775807, ""},
      {R"({"head":4})", 0, 4, ""},
      {R"({"anchor":1.5,"head":"x"})", 0, 0, "invalid anchor"},
      {R"({"anchor":"2"})", 0, 0, "invalid anchor"},
      {R"({"anchor":2,"head":null})", 0, 0, "invalid head"},
      {R"({"head":9223372036854775808})", 0, 0, "invalid head"},
  };
  for (const Case& c : cases) {
    auto got = parseAnchorHead(message(c.text));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.refusal) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Anchor, c.anchor) << c.text;
    EXPECT_EQ(got->Head, c.head) << c.text;
  }
}

}  // namespace
}  // namespace zar::hub
