// What the hub suites share: raw access to a data directory's database beside the
// store, for building old schemas and looking at rows the store has no reader for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace zar::hub::testing {

// A connection of the test's own to hub.sqlite in dir.
inline base::sqlite::Conn RawDB(const std::string& dir) {
  auto conn = base::sqlite::Conn::Open(dir + "/hub.sqlite");
  EXPECT_TRUE(conn.has_value()) << conn.error().Message();
  return conn ? std::move(*conn) : base::sqlite::Conn();
}

inline void Exec(base::sqlite::Conn& conn, std::string_view sql) {
  auto st = conn.Exec(sql);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << sql;
}

// The first column of the first row of sql as text ("" for none or NULL).
inline std::string QueryText(base::sqlite::Conn& conn, std::string_view sql) {
  auto st = conn.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  if (!st) return {};
  auto row = st->Step();
  EXPECT_TRUE(row.has_value()) << row.error().Message();
  return row && *row ? st->Text(0) : std::string();
}

inline int64_t QueryInt(base::sqlite::Conn& conn, std::string_view sql) {
  const std::string text = QueryText(conn, sql);
  return text.empty() ? 0 : std::stoll(text);
}

}  // namespace zar::hub::testing
