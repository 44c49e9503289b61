#include "net/http.h"

#include <gtest/gtest.h>

#include "net/recorder.h"
#include "net/sse.h"

namespace zar::net {
namespace {

TEST(Header, MatchesNamesCaseInsensitivelyAndDropsLineBreaks) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Set("X-Test", "v\r\nInjected: yes");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("x-test"), "v  Injected: yes");
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Set("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("connection", "close"));
  h.Del("x-TEST");
  EXPECT_FALSE(h.Has("X-Test"));
}

TEST(Request, ReadsBodyWithinLimit) {
  auto r = NewRequest("POST", "/p?a=1&a=2", "0123456789");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Query().GetAll("a").size(), 2u);
  EXPECT_TRUE(r->ReadBody(9).error().Is(ErrBodyTooLarge));
  auto again = NewRequest("POST", "/p", "0123456789");
  EXPECT_EQ(*again->ReadBody(10), "0123456789");
  EXPECT_EQ(*again->ReadBody(10), "");  // read once
}

// A wrapper that cannot stream, as a buffering middleware would be.
class NoFlush : public Recorder {
 public:
  bool CanFlush() const override { return false; }
};

TEST(EventStream, RefusesWritersThatCannotFlush) {
  NoFlush w;
  EXPECT_TRUE(BeginEventStream(w).error().Is(ErrNotSupported));
  EXPECT_EQ(w.Code(), 0);  // nothing written, so the handler can still answer 500

  Recorder ok;
  ASSERT_TRUE(BeginEventStream(ok));
  EXPECT_TRUE(ok.WriteDeadlineLifted());
  EXPECT_EQ(ok.SentHeaders().Get("Cache-Control"), "no-cache");
  ASSERT_TRUE(WriteComment(ok, "connected"));
  ASSERT_TRUE(WriteEvent(ok, "index", "{\"a\":1}"));
  EXPECT_EQ(ok.Body(), ": connected\n\nevent: index\ndata: {\"a\":1}\n\n");
  EXPECT_TRUE(ok.Flushed());
}

TEST(Replies, ErrorAndRedirectBodies) {
  auto r = NewRequest("GET", "/x");
  Recorder w;
  w.Headers().Set("Content-Length", "99");
  HttpError(w, "server is read-only", 403);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "server is read-only\n");
  EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.SentHeaders().Has("Content-Length"));
  Recorder red;
  Redirect(red, *r, "/a?b=<c>", 301);
  EXPECT_EQ(red.SentHeaders().Get("Location"), "/a?b=<c>");
  EXPECT_EQ(red.Body(), "<a href=\"/a?b=&lt;c&gt;\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace zar::net
