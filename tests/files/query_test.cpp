#include "files/query/query.h"

#include <gtest/gtest.h>

#include <limits>

#include "files/index/record.h"

namespace zar::files {
namespace {

Query parse(std::string_view q) {
  auto r = ParseQuery(q);
  EXPECT_TRUE(r.has_value()) << q << ": " << r.error().Message();
  return r ? *r : Query{};
}

std::string parseError(std::string_view q) {
  auto r = ParseQuery(q);
  if (r) return "<no error>";
  EXPECT_NE(r.error().As<QueryError>(), nullptr) << q;
  return r.error().Message();
}

TEST(ParseQuery, RoadExampleGivesWordSizeFloorAndDayBounds) {
  Query q = parse("report size:1MB.. modified:2024-01-01..2024-12-31");
  EXPECT_EQ(q.Text, "report");
  EXPECT_EQ(q.Ext, "");
  EXPECT_EQ(q.Filters.SizeMin, 1048576);
  EXPECT_FALSE(q.Filters.SizeMax.has_value());
  EXPECT_EQ(q.Filters.ModifiedFrom, "2024-01-01T00:00:00");
  EXPECT_EQ(q.Filters.ModifiedBefore, "2025-01-01T00:00:00");
  EXPECT_TRUE(q.Filters.HasMetadata());
}

TEST(ParseQuery, WordsKeepCaseAndOrderAndFiltersNeverReachText) {
  Query q = parse("  Report.PDF\u00a0re:minutes\ttype:PDF \"a\\b\"\n  ");
  EXPECT_EQ(q.Text, "Report.PDF re:minutes \"a\\b\"");
  EXPECT_EQ(q.Ext, ".pdf");
  EXPECT_FALSE(q.Filters.HasMetadata());

  EXPECT_EQ(parse(""), Query{});
  EXPECT_EQ(parse(" \t\u3000 "), Query{});
}

TEST(ParseQuery, ExtensionFields) {
  struct Case {
    std::string_view q, ext;
  } cases[] = {
      {"EXT:md", ".md"},      {"type:md ext:txt", ".txt"}, {"ext:(none)", "(none)"}, {"type:NONE", "(none)"},
      {"ext:.Pdf", ".pdf"},   {"ext:", ""},                {"type:", ""},            {"ext:md type:", ".md"},
      {"ext:..", ".."},       {"Type:.", "(none)"},
  };
  for (const auto& c : cases) {
    Query q = parse(c.q);
    EXPECT_EQ(q.Ext, c.ext) << c.q;
    EXPECT_EQ(q.Text, "") << c.q;
  }
}

TEST(NormalizeExt, Forms) {
  EXPECT_EQ(NormalizeExt("PDF"), ".pdf");
  EXPECT_EQ(NormalizeExt(" .pdf "), ".pdf");
  EXPECT_EQ(NormalizeExt(".Pdf"), ".pdf");
  EXPECT_EQ(NormalizeExt(""), "(none)");
  EXPECT_EQ(NormalizeExt("."), "(none)");
  EXPECT_EQ(NormalizeExt("None"), "(none)");
  EXPECT_EQ(NormalizeExt("(NONE)"), "(none)");
  EXPECT_EQ(NormalizeExt("tar.gz"), ".tar.gz");
}

TEST(ParseQuery, SizeBounds) {
  struct Case {
    std::string_view q;
    std::optional<int64_t> min, max;
  } cases[] = {
      {"size:1.5kb..", 1536, std::nullopt},
      {"size:..100", std::nullopt, 100},
      {"size:50KB..100KB", 51200, 102400},
      {"size:0..0", 0, 0},
      {"size:1gb..2GB", int64_t{1} << 30, int64_t{2} << 30},
      {"size:.5kb..", 512, std::nullopt},
      {"size:0.25MB..", 262144, std::nullopt},
      {"size:007b..", 7, std::nullopt},
      {"size:1.50000000000000000000000000000000000000kb..", 1536, std::nullopt},
      {"size:0.000000000931322574615478515625gb..", 1, std::nullopt},
      {"size:8589934591GB..", int64_t{9223372035781033984}, std::nullopt},
      {"size:9223372036854775807..", std::numeric_limits<int64_t>::max(), std::nullopt},
      {"size:100.. size:..200", 100, 200},
      {"size:100..200 size:50..", 50, 200},
  };
  for (const auto& c : cases) {
    Query q = parse(c.q);
    EXPECT_EQ(q.Filters.SizeMin, c.min) << c.q;
    EXPECT_EQ(q.Filters.SizeMax, c.max) << c.q;
  }
}

TEST(ParseQuery, FailuresCarryExactTexts) {
  struct Case {
    std::string_view q, message;
  } cases[] = {
      {"size:50KB", "invalid size range \"50kb\"; use size:<min>..<max>, for example size:50KB..100KB"},
      {"size:", "invalid size range \"\"; use size:<min>..<max>, for example size:50KB..100KB"},
      {"size:..", "size range must include a minimum or maximum"},
      {"size:...", "invalid size maximum \".\": expected a non-negative byte size such as 50KB"},
      {"size:..0.5b", "invalid size maximum \"0.5b\": size must resolve to a whole byte"},
      {"size:1.1KB..", "invalid size minimum \"1.1kb\": size must resolve to a whole byte"},
      {"size:10GB..1GB", "size minimum must not exceed size maximum"},
      {"size:100.. size:..50", "size minimum must not exceed size maximum"},
      {"size:8589934592GB..", "invalid size minimum \"8589934592gb\": size exceeds the maximum supported file size"},
      {"size:9223372036854775808..", "invalid size minimum \"9223372036854775808\": size exceeds the maximum supported file size"},
      {"size:100000000000000000000.5b..", "invalid size minimum \"100000000000000000000.5b\": size must resolve to a whole byte"},
      {"size:1tb..", "invalid size minimum \"1tb\": expected a non-negative byte size such as 50KB"},
      {"size:1k..", "invalid size minimum \"1k\": expected a non-negative byte size such as 50KB"},
      {"size:-1..", "invalid size minimum \"-1\": expected a non-negative byte size such as 50KB"},
      {"size:1e3..", "invalid size minimum \"1e3\": expected a non-negative byte size such as 50KB"},
      {"size:1,000..", "invalid size minimum \"1,000\": expected a non-negative byte size such as 50KB"},
      {"size:1.2.3..", "invalid size minimum \"1.2.3\": expected a non-negative byte size such as 50KB"},
      {"size:kb..", "invalid size minimum \"kb\": expected a non-negative byte size such as 50KB"},
      {"size:\"x..", "invalid size minimum \"\\\"x\": expected a non-negative byte size such as 50KB"},
      {"modified:", "invalid modified range \"\"; use modified:YYYY-MM-DD..YYYY-MM-DD"},
      {"modified:2024-01-01", "invalid modified range \"2024-01-01\"; use modified:YYYY-MM-DD..YYYY-MM-DD"},
      {"modified:..", "invalid modified range \"..\"; use modified:YYYY-MM-DD..YYYY-MM-DD"},
      {"modified:2024-02-30..", "invalid modified start date \"2024-02-30\"; use YYYY-MM-DD"},
      {"modified:2024-1-01..", "invalid modified start date \"2024-1-01\"; use YYYY-MM-DD"},
      {"modified:..2023-02-29", "invalid modified end date \"2023-02-29\"; use YYYY-MM-DD"},
      {"modified:..2024-01-01T00", "invalid modified end date \"2024-01-01t00\"; use YYYY-MM-DD"},
      {"modified:2024-03-02..2024-03-01", "modified start date must not be after end date"},
      {"MODIFIED:X..", "invalid modified start date \"x\"; use YYYY-MM-DD"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.q), c.message) << c.q;
}

TEST(ParseQuery, FailureInTheMiddleDiscardsEverything) {
  auto r = ParseQuery("alpha ext:md size:5 modified:bad beta");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<QueryError>(), nullptr);
  // The first failing field decides; later fields are not examined.
  EXPECT_EQ(r.error().As<QueryError>()->Text,
            "invalid size range \"5\"; use size:<min>..<max>, for example size:50KB..100KB");
}

TEST(ParseQuery, ModifiedBounds) {
  struct Case {
    std::string_view q;
    std::optional<std::string> from, before;
  } cases[] = {
      {"modified:2024-03-05..2024-03-05", "2024-03-05T00:00:00", "2024-03-06T00:00:00"},
      {"modified:..2024-01-31", std::nullopt, "2024-02-01T00:00:00"},
      {"modified:..2024-02-28", std::nullopt, "2024-02-29T00:00:00"},
      {"modified:..2023-02-28", std::nullopt, "2023-03-01T00:00:00"},
      {"modified:..2024-12-31", std::nullopt, "2025-01-01T00:00:00"},
      {"modified:2024-02-29..", "2024-02-29T00:00:00", std::nullopt},
      // Two fields are not compared with each other; the pair simply matches nothing.
      {"modified:2024-05-01.. modified:..2024-04-01", "2024-05-01T00:00:00", "2024-04-02T00:00:00"},
      {"modified:2024-05-01..2024-06-01 modified:..2024-07-01", "2024-05-01T00:00:00", "2024-07-02T00:00:00"},
  };
  for (const auto& c : cases) {
    Query q = parse(c.q);
    EXPECT_EQ(q.Filters.ModifiedFrom, c.from) << c.q;
    EXPECT_EQ(q.Filters.ModifiedBefore, c.before) << c.q;
  }
}

Record rec(std::string_view ext, int64_t size, base::Time modified) {
  Record r;
  r.Extension = std::string(ext);
  r.Size = size;
  r.Modified = modified;
  return r;
}

TEST(SearchFilters, MatchesTheDayAndSizeBounds) {
  Query q = parse("modified:2024-03-05..2024-03-05 size:10..20");
  const SearchFilters& f = q.Filters;
  EXPECT_TRUE(f.Matches(rec("", 10, base::Time::Date(2024, 3, 5))));
  EXPECT_TRUE(f.Matches(rec("", 20, base::Time::Date(2024, 3, 5, 23, 59, 59, 999999999))));
  EXPECT_FALSE(f.Matches(rec("", 15, base::Time::Date(2024, 3, 6))));
  EXPECT_FALSE(f.Matches(rec("", 15, base::Time::Date(2024, 3, 4, 23, 59, 59, 500000000))));
  EXPECT_FALSE(f.Matches(rec("", 9, base::Time::Date(2024, 3, 5, 12))));
  EXPECT_FALSE(f.Matches(rec("", 21, base::Time::Date(2024, 3, 5, 12))));
  EXPECT_TRUE(SearchFilters{}.Matches(rec("", -1, base::Time{})));
  EXPECT_FALSE(SearchFilters{}.HasMetadata());

  SearchFilters empty_range = parse("modified:2024-05-01.. modified:..2024-04-01").Filters;
  EXPECT_FALSE(empty_range.Matches(rec("", 0, base::Time::Date(2024, 4, 15))));
}

TEST(FilterExt, KeepsOneNormalisedExtensionInOrder) {
  std::vector<Record> all = {rec(".md", 1, {}), rec("", 2, {}), rec(".MD", 3, {}), rec(".txt", 4, {})};
  auto sizes = [](const std::vector<Record>& rs) {
    std::vector<int64_t> out;
    for (const auto& r : rs) out.push_back(r.Size);
    return out;
  };
  EXPECT_EQ(sizes(FilterExt(all, ".md")), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(sizes(FilterExt(all, "(none)")), (std::vector<int64_t>{2}));
  EXPECT_EQ(sizes(FilterExt(all, "")), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(FilterExt(all, ".pdf").empty());
}

}  // namespace
}  // namespace zar::files
