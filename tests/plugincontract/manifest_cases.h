// One row of the manifest rules table: a small TOML manifest, the inventory it is checked
// against and the "plugin.manifest_invalid" detail it must give ("" when it passes), and
// the runner every table of such rows shares.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>

#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/semantics.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugincontract::manifest::testing {

struct ManifestCase {
  const char* name;
  std::string toml;
  InventorySet inventory;
  const char* detail;  // "" when the manifest passes
};

inline void RunManifestCases(std::span<const ManifestCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = DecodeManifestTOML(c.toml);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().Message();
    auto st = ValidateManifestSemantics(*manifest, c.inventory);
    if (!*c.detail) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << "passed, wanted: " << c.detail;
    const auto* issue = st.error().As<PackageIssue>();
    ASSERT_NE(issue, nullptr) << st.error().Message();
    EXPECT_EQ(issue->Code, "plugin.manifest_invalid");
    EXPECT_EQ(issue->Detail, c.detail);
  }
}

// Rows of the manifest schema's own verdicts: head followed by each row's TOML (its
// body member) decoded, normalised and validated against "zar.plugin/v1".
template <class Case>
void RunSchemaCases(const std::string& head, std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = schema::DecodeTOMLDocument(head + c.body);
    ASSERT_TRUE(doc) << doc.error().Message();
    Status st = schema::Validate("", "zar.plugin/v1", schema::NormalizeDocument(*doc));
    EXPECT_EQ(st.has_value(), c.valid) << (st ? "" : st.error().Message());
  }
}

}  // namespace zar::plugincontract::manifest::testing
