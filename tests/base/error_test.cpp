#include "base/error.h"

#include <gtest/gtest.h>

namespace {

using zar::Error;
using zar::Errorf;
using zar::Result;
using zar::Sentinel;

inline const Sentinel ErrNotFound{"file not found"};
inline const Sentinel ErrOther{"file not found"};  // same text, different identity

struct QueryError {
  std::string field;
  std::string Message() const { return "search: bad field " + field; }
};

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error e = zar::Wrap(zar::Wrap(ErrNotFound, "read a.txt"), "files");
  EXPECT_EQ(e.Message(), "files: read a.txt: file not found");
  EXPECT_TRUE(e.Is(ErrNotFound));
  EXPECT_FALSE(e.Is(ErrOther));  // identity, not text

  Error f = Errorf("files: open %s: %w", "a.txt", e);
  EXPECT_EQ(f.Message(), "files: open a.txt: files: read a.txt: file not found");
  EXPECT_TRUE(f.Is(ErrNotFound));
  EXPECT_TRUE(f.Is(e));

  Error g = Errorf("files: open %s: %v", "a.txt", e);  // %v prints but does not wrap
  EXPECT_FALSE(g.Is(ErrNotFound));
  EXPECT_TRUE(Errorf("x: %w", ErrNotFound).Is(ErrNotFound));
}

TEST(Error, PlainErrorsCompareByNode) {
  Error a("boom");
  Error b("boom");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
  EXPECT_TRUE(zar::Wrap(a, "ctx").Is(a));
}

TEST(Error, JoinKeepsEveryCause) {
  Error j = zar::Join({Error(ErrNotFound), Error::Of(QueryError{"size"})});
  EXPECT_EQ(j.Message(), "file not found\nsearch: bad field size");
  EXPECT_TRUE(j.Is(ErrNotFound));
  ASSERT_NE(j.As<QueryError>(), nullptr);
  EXPECT_EQ(j.As<QueryError>()->field, "size");
}

TEST(Error, TypedPayloadFoundThroughWrap) {
  Error e = zar::Wrap(Error::Of(QueryError{"mtime"}), "engine");
  EXPECT_EQ(e.Message(), "engine: search: bad field mtime");
  const QueryError* q = e.As<QueryError>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->field, "mtime");
  EXPECT_EQ(Error("x").As<QueryError>(), nullptr);
}

TEST(Error, FormatVerbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {zar::Sprintf("%s|%d|%t", "a", -42, true), "a|-42|true"},
      {zar::Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {zar::Sprintf("%q", "é\u00a0"), "\"é\\u00a0\""},
      {zar::Sprintf("%04o", 0644), "0644"},
      {zar::Sprintf("%04o", 0755u), "0755"},
      {zar::Sprintf("%.6f", 1.5), "1.500000"},
      {zar::Sprintf("%v %v", 0.1, int64_t{7}), "0.1 7"},
      {zar::Sprintf("100%%"), "100%"},
      {zar::Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {zar::Sprintf("%x", 255), "ff"},
      {zar::Sprintf("%5s|%-3s|", "ab", "c"), "   ab|c  |"},
      {zar::Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {zar::Sprintf("%t", false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

Result<int> half(int v) {
  if (v % 2) return zar::Fail(Errorf("odd value %d", v));
  return v / 2;
}

Result<int> quarter(int v) {
  int h = ZAR_TRY(half(v));
  return ZAR_TRY(half(h));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "odd value 3");
}

}  // namespace

#include "base/oserror.h"

namespace {

TEST(OsError, MessageAndPortableIdentity) {
  zar::Error e = zar::Wrap(zar::base::OsErr("open", "/x/y", ENOENT), "config");
  EXPECT_EQ(e.Message(), "config: open /x/y: no such file or directory");
  EXPECT_TRUE(e.Is(zar::base::ErrNotExist));
  EXPECT_FALSE(e.Is(zar::base::ErrExist));
  EXPECT_EQ(zar::base::OsCode(e), ENOENT);
  EXPECT_TRUE(zar::base::OsErr("rename", "a", EEXIST).Is(zar::base::ErrExist));
  EXPECT_TRUE(zar::base::OsErr("open", "a", EACCES).Is(zar::base::ErrPermission));
}

}  // namespace
