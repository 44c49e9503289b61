#include "plugincontract/problem/problem.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "plugincontract/bridge/issue.h"

namespace zar::plugincontract {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NewProblem, CodesTitlesAndDetails) {
  struct Case {
    std::string code, detail, want_code, want_title, want_detail;
  } cases[] = {
      {" plugin.not_found ", "", "plugin.not_found", "Plugin identity unknown", "Plugin identity unknown"},
      {"", "boom", "plugin.internal", "Host internal error", "boom"},
      {" \t\n", " \n ", "plugin.internal", "Host internal error", "Host internal error"},
      {"PLUGIN.NOT_FOUND", "x", "PLUGIN.NOT_FOUND", "Plugin operation failed", "x"},
      {"plugin.bridge_limit_exceeded", "x", "plugin.bridge_limit_exceeded", "Plugin operation failed", "x"},
      {"plugin.acme.tool.export_failed", "x", "plugin.acme.tool.export_failed", "Plugin operation failed", "x"},
      {"plugin.path_invalid", "  padded  ", "plugin.path_invalid", "Illegal member path", "padded"},
      {"plugin.version_repacked", "x", "plugin.version_repacked", "SemVer collision with a different digest", "x"},
      {"plugin.worker_lost", "x", "plugin.worker_lost", "Worker exited unexpectedly", "x"},
      // Secret material: two words with one blank, any case; the title is never touched.
      {"plugin.internal", "key was -----BEGIN RSA PRIVATE KEY-----", "plugin.internal", "Host internal error",
       "secret material redacted"},
      {"plugin.internal", "a Private kEy leaked", "plugin.internal", "Host internal error", "secret material redacted"},
      {"plugin.internal", "-----begin openssh whatever", "plugin.internal", "Host internal error",
       "secret material redacted"},
      {"plugin.internal", "privatekey and private  key", "plugin.internal", "Host internal error",
       "privatekey and private  key"},
      {"plugin.internal", "password=hunter2 token=abc", "plugin.internal", "Host internal error",
       "password=hunter2 token=abc"},
  };
  for (const Case& c : cases) {
    Problem p = NewProblem(c.code, c.detail);
    EXPECT_EQ(p.Schema, "zar.plugin.problem/v1");
    EXPECT_EQ(p.Code, c.want_code) << c.code;
    EXPECT_EQ(p.Title, c.want_title) << c.code;
    EXPECT_EQ(p.Detail, c.want_detail) << c.detail;
    EXPECT_FALSE(p.Retryable);
    EXPECT_TRUE(p.Fields.empty());
  }
}

TEST(NewProblem, DetailIsBoundedByCodePoints) {
  struct Case {
    std::string detail;
    size_t want_runes, want_bytes;
  } cases[] = {
      {repeat("a", 5000), 4096, 4096},
      {repeat("a", 4096), 4096, 4096},
      {repeat("\xC3\xA9", 5000), 4096, 8192},      // é: cut between characters, never inside
      {repeat("\xE2\x82\xAC", 4096), 4096, 12288},  // €: exactly the limit stays whole
      {repeat("\xF0\x9F\x98\x80", 4097), 4096, 16384},
      {repeat("\xFF", 4097), 4096, 4096 * 3},  // invalid bytes count one each, kept as U+FFFD
  };
  for (const Case& c : cases) {
    Problem p = NewProblem("plugin.internal", c.detail);
    EXPECT_EQ(base::RuneCount(p.Detail), c.want_runes);
    EXPECT_EQ(p.Detail.size(), c.want_bytes);
    EXPECT_TRUE(base::ValidUtf8(p.Detail));
  }
  // Trimmed first, so padding never pushes content over the limit.
  EXPECT_EQ(NewProblem("plugin.internal", "  " + repeat("b", 4096) + "\n").Detail, repeat("b", 4096));
}

TEST(NewProblem, JsonHasRetryableAndNoFields) {
  auto text = json::Encode(NewProblem(" plugin.not_found ", ""));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"schema":"zar.plugin.problem/v1","code":"plugin.not_found","title":"Plugin identity unknown",)"
            R"("detail":"Plugin identity unknown","retryable":false})");
}

TEST(PackageIssue, ErrorTextKeepsSeparator) {
  EXPECT_EQ(IssueError("plugin.bad_archive", "").Message(), "plugin.bad_archive: ");
  EXPECT_EQ(IssueError("plugin.bad_archive", "no end record").Message(), "plugin.bad_archive: no end record");
}

TEST(ProblemFromError, FindsTheIssueAlongTheChain) {
  Error tampered = IssueError("plugin.member_tampered", "hash of a.txt differs");
  Error twice = Wrap(Wrap(tampered, "verify release"), "enable plugin");
  Problem p = ProblemFromError(&twice);
  EXPECT_EQ(p.Code, "plugin.member_tampered");
  EXPECT_EQ(p.Title, "Member hash or size mismatch");
  EXPECT_EQ(p.Detail, "hash of a.txt differs");

  Error joined = Join({Error("disk full"), Errorf("stage: %w", tampered)});
  EXPECT_EQ(ProblemFromError(&joined).Code, "plugin.member_tampered");

  // The first tampered depth first wins over a later, shallower one.
  Error nested = Join({Wrap(IssueError("plugin.timeout", "deep"), "a"), IssueError("plugin.conflict", "shallow")});
  EXPECT_EQ(ProblemFromError(&nested).Detail, "deep");
}

TEST(ProblemFromError, BridgeIssuesCountWhenNoPackageIssueIs) {
  Error refused = Wrap(bridge::BridgeIssue("plugin.bridge_bad_nonce", "nonce mismatch"), "accept message");
  Problem p = ProblemFromError(&refused);
  EXPECT_EQ(p.Code, "plugin.bridge_bad_nonce");
  EXPECT_EQ(p.Title, "Plugin operation failed");
  EXPECT_EQ(p.Detail, "nonce mismatch");

  // A package issue anywhere in the chain wins over a bridge issue found before it.
  Error both = Join({refused, Wrap(IssueError("plugin.digest_stale", "release changed"), "read")});
  EXPECT_EQ(ProblemFromError(&both).Code, "plugin.digest_stale");
}

TEST(ProblemFromError, OtherErrorsAndNoneAreInternal) {
  Error plain("open /secret/path: permission denied");
  for (const Error* err : {static_cast<const Error*>(nullptr), static_cast<const Error*>(&plain)}) {
    Problem p = ProblemFromError(err);
    EXPECT_EQ(p.Code, "plugin.internal");
    EXPECT_EQ(p.Title, "Host internal error");
    EXPECT_EQ(p.Detail, "internal error");
  }
}

}  // namespace
}  // namespace zar::plugincontract
