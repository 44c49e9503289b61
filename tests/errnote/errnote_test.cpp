#include "errnote/errnote.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace en = zar::errnote;

namespace {

inline const zar::Sentinel kRoot{"disk on fire"};

[[gnu::noinline]] zar::Error MakeHere() { return en::New("made here"); }

TEST(ErrNote, WrapChainReadsOuterToInnerAndUnwrapsToRoot) {
  zar::Error root = kRoot;
  zar::Error e = en::Wrap(en::Wrap(root, "B"), "A");
  EXPECT_EQ(e.Message(), "A: B: disk on fire");
  EXPECT_TRUE(e.Is(kRoot));
  // Each wrap is a stack layer over a message layer; unwrapping one cause at a time
  // ends at the root.
  std::vector<std::string> kinds;
  zar::Error cur = e;
  while (!cur.Causes().empty()) {
    kinds.push_back(en::ErrorKind(cur));
    cur = cur.Causes()[0];
  }
  EXPECT_EQ(cur.Message(), "disk on fire");
  EXPECT_EQ(kinds, (std::vector<std::string>{"errors.stack", "errors.message", "errors.stack", "errors.message"}));
  EXPECT_EQ(std::get<std::string>(en::PayloaderOf(e.Causes()[0])->Value), "A");
}

TEST(ErrNote, KindsOfLeaves) {
  EXPECT_EQ(en::ErrorKind(en::Sentinel("plain", "")), "errors.sentinel");
  EXPECT_EQ(en::ErrorKind(en::New("with stack")), "errors.basic");
  EXPECT_EQ(en::ErrorKind(en::Sentinel("kinded", "clipvm.no_module")), "clipvm.no_module");
  EXPECT_EQ(std::get<std::string>(en::PayloaderOf(en::Sentinel("kinded", "k"))->Value), "kinded");
  // An error made elsewhere has no kind of its own, even when it wraps one that does.
  EXPECT_EQ(en::ErrorKind(zar::Wrap(en::New("x"), "ctx")), "");
}

TEST(ErrNote, SentinelKeepsIdentityThroughWraps) {
  static const zar::Error kSentinel = en::Sentinel("clipvm: nothing", "clipvm.none");
  zar::Error e = en::Errorf("outer: %w", kSentinel);
  EXPECT_EQ(e.Message(), "outer: clipvm: nothing");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(en::Sentinel("clipvm: nothing", "clipvm.none").Is(kSentinel));
  EXPECT_TRUE(en::StackOf(kSentinel).Empty());
}

TEST(ErrNote, WrapfOfNoErrorIsNoError) {
  EXPECT_FALSE(en::Wrapf(std::nullopt, "probe %q", "x").has_value());
  auto e = en::Wrapf(zar::Error(zar::base::ErrDeadlineExceeded), "probe %q", "a.mp4");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Message(), "probe \"a.mp4\": context deadline exceeded");
  EXPECT_TRUE(e->Is(zar::base::ErrDeadlineExceeded));
}

TEST(ErrNote, VerboseFormPrintsTextThenOutermostStack) {
  zar::Error e = en::Wrap(MakeHere(), "outer");
  std::string v = en::Format(e, 'v', true);
  ASSERT_TRUE(v.starts_with("outer: made here\n")) << v;
  // The outermost stack is the wrap's, made in this test body, one function line and
  // one tab-indented file:line per frame.
  std::string stack = v.substr(std::string("outer: made here\n").size());
  EXPECT_NE(stack.find("ErrNote_VerboseFormPrintsTextThenOutermostStack"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("MakeHere"), std::string::npos) << stack;
  size_t nl = stack.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(stack[nl + 1], '\t');
  EXPECT_NE(stack.find("errnote_test.cpp:", nl), std::string::npos) << stack;
  // The recorder's own frames are skipped: the first frame is the caller.
  EXPECT_EQ(stack.find("zar::errnote::"), std::string::npos) << stack;
  EXPECT_NE(en::Format(MakeHere(), 'v', true).find("MakeHere"), std::string::npos);
}

TEST(ErrNote, VerboseFormCarriesHintsDetailsAndAttrs) {
  zar::Error base = en::Sentinel("root", "");
  zar::Error e = en::Annotate(en::Annotate(en::Annotate(base, en::kKindHint, std::string("try again")),
                                           en::kKindDetail, std::string("disk 2")),
                              en::kKindAttrs, std::vector<en::Attr>{{"path", "a.mp4"}, {"n", "3"}});
  e = en::Annotate(e, en::kKindHint, std::string("try again"));  // a repeated hint prints once
  EXPECT_EQ(en::Format(e, 'v', true), "root\nHINT: try again\nDETAIL: disk 2\npath=a.mp4\nn=3");
}

TEST(ErrNote, Verbs) {
  zar::Error e = en::Sentinel("say \"hi\"", "");
  struct Case {
    char verb;
    bool plus;
    std::string want;
  };
  for (const Case& c : {Case{'s', false, "say \"hi\""}, Case{'v', false, "say \"hi\""}, Case{'v', true, "say \"hi\""},
                        Case{'q', false, "\"say \\\"hi\\\"\""}, Case{'d', false, ""}, Case{'x', true, ""}}) {
    EXPECT_EQ(en::Format(e, c.verb, c.plus), c.want) << c.verb;
  }
}

TEST(ErrNote, WalkVisitsEveryCauseOfAJoinAndStops) {
  zar::Error j = zar::Join({en::Sentinel("a", "k.a"), en::Sentinel("b", "k.b")});
  std::vector<std::string> seen;
  en::walk(j, [&](const zar::Error& e) {
    seen.push_back(e.Message());
    return e.Message() != "a";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a\nb", "a"}));
}

}  // namespace
