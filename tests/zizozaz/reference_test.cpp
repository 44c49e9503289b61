// Our selectors against a reference engine on real pages: soupsieve over the html5lib
// tree, which follows the same HTML5 tree-building rules as ours. Runs only where
// Debian's python3-bs4, python3-soupsieve and python3-html5lib are installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "zizozaz/html/document.h"
#include "zizozaz/selector/selector.h"

namespace zar::zizozaz {
namespace {

const std::string kFixtures = std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/html/";
const char* const kPages[] = {"manual-core.html", "faq.html", "quick-start.html", "libxslt-xsltInternals.html",
                              "APIfiles.html"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

// The element-child indexes from the document down to n, as JSON.
std::string pathOf(const html::Node* n) {
  std::vector<uint32_t> idx;
  for (; n->Parent; n = n->Parent) idx.push_back(n->ElementIndex - 1);
  std::string out = "[";
  for (size_t i = idx.size(); i-- > 0;) {
    out += std::to_string(idx[i]);
    if (i) out += ',';
  }
  return out + "]";
}

TEST(ZizozazSelectorReference, MatchesSoupsieveOnRealPages) {
  int status = 0;
  run("/usr/bin/python3 -c 'import bs4, soupsieve, html5lib' 2>/dev/null", status);
  if (status != 0) GTEST_SKIP() << "python3-bs4, python3-soupsieve and python3-html5lib are not all installed";

  std::string cmd = "/usr/bin/python3 " + std::string(ZAR_SOURCE_DIR) + "/tests/zizozaz/soupsieve_ref.py " +
                    kFixtures + "selectors.txt";
  for (const char* page : kPages) cmd += " " + kFixtures + page;
  auto ref = json::Parse(run(cmd, status));
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(ref) << ref.error().Message();

  std::vector<std::string> selectors;
  std::istringstream lines(readFile(kFixtures + "selectors.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) selectors.push_back(line);
  }
  ASSERT_GT(selectors.size(), 50u);

  size_t compared = 0, matched = 0, excused = 0;
  for (const char* page : kPages) {
    auto doc = html::Parse(readFile(kFixtures + page));
    ASSERT_TRUE(doc) << doc.error().Message();
    const json::Value* answers = ref->Get(kFixtures + page);
    ASSERT_NE(answers, nullptr) << page;
    for (const std::string& sel : selectors) {
      auto m = selector::compileSelector(sel);
      ASSERT_TRUE(m) << sel << ": " << m.error().Message();
      const json::Value* want = answers->Get(sel);
      ASSERT_NE(want, nullptr) << sel;
      std::set<std::string> theirs;
      for (const json::Value& p : want->Elements()) theirs.insert(*json::Encode(p));
      std::vector<std::string> extra, missing;
      std::set<std::string> ours;
      for (const html::Node* n : m->Select(doc->Root())) {
        std::string p = pathOf(n);
        ours.insert(p);
        ++matched;
        if (theirs.contains(p)) continue;
        // The reference's an+b search bounds the index by the parent's child nodes less
        // one, so it never reaches the last child when every child node is an element
        // (an only child among them): a known fault of the reference, not ours.
        bool all_elements = true;
        for (const html::Node* c = n->Parent->FirstChild; c; c = c->NextSibling) all_elements &= c->IsElement();
        if (all_elements && n->Parent->LastChild == n && sel.find(":nth-") != std::string::npos) {
          ++excused;
        } else {
          extra.push_back(p);
        }
      }
      for (const std::string& p : theirs) {
        if (!ours.contains(p)) missing.push_back(p);
      }
      auto some = [](const std::vector<std::string>& v) {
        std::string out;
        for (size_t i = 0; i < v.size() && i < 3; ++i) out += " " + v[i];
        return out + (v.size() > 3 ? " ..." : "");
      };
      EXPECT_TRUE(extra.empty() && missing.empty())
          << page << ": " << sel << ": only ours:" << some(extra) << "; only theirs:" << some(missing);
      ++compared;
    }
  }
  // The excuse above must stay the exception it is.
  EXPECT_LT(excused * 20, matched);
  EXPECT_EQ(compared, selectors.size() * std::size(kPages));
  EXPECT_GT(matched, 10000u);
}

}  // namespace
}  // namespace zar::zizozaz
