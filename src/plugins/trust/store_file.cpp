#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace trustfile {
namespace {

namespace schema = plugincontract::schema;

// 256 keys of the longest members the schema admits stay far below this; a larger
// file is not a store this program wrote.
constexpr size_t kMaxStoreBytes = size_t{16} << 20;

Error wrapped(const Error& cause) { return Errorf("plugins trust-store: %w", cause); }

// The text checked against the store's contract document.
Status validateText(std::string_view text) {
  schema::Document doc = ZAR_TRY(schema::DecodeJSONDocument(text));
  const std::string root = ZAR_TRY(schema::SourceRoot());
  return schema::Validate(root, kTrustStoreSchema, doc);
}

}  // namespace
}  // namespace trustfile

using namespace trustfile;

std::string TrustStorePath(const std::string& root) {
  return base::Join(root, ".zevarizov", "plugins", "trust-store.json");
}

TrustStoreFile EmptyTrustStore() { return TrustStoreFile{}; }

Result<TrustStoreFile> loadTrustStore(const std::string& root) {
  auto text = base::ReadFileLimited(TrustStorePath(root), kMaxStoreBytes);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return EmptyTrustStore();
    return Fail(text.error());
  }
  if (auto valid = validateText(*text); !valid) return Fail(wrapped(valid.error()));
  TrustStoreFile store;
  if (auto decoded = json::Decode(*text, store); !decoded) return Fail(wrapped(decoded.error()));
  return store;
}

Status saveTrustStore(const std::string& root, const TrustStoreFile& store) {
  TrustStoreFile out = store;
  if (out.Schema.empty()) out.Schema = std::string(kTrustStoreSchema);
  auto text = json::EncodeIndentedLine(out);
  if (!text) return Fail(wrapped(text.error()));
  if (auto valid = validateText(*text); !valid) return Fail(wrapped(valid.error()));
  const std::string path = TrustStorePath(root);
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0755));
  return base::WriteFileAtomic(path, *text, 0600);
}

Status saveTrustStoreCAS(const std::string& root, std::string_view expected, const TrustStoreFile& store) {
  const TrustStoreFile current = ZAR_TRY(loadTrustStore(root));
  if (current.UpdatedAt != expected) {
    return plugincontract::FailIssue("plugin.conflict", Sprintf("trust-store updated_at %q is not %q",
                                                                current.UpdatedAt, std::string(expected)));
  }
  return saveTrustStore(root, store);
}

// The records hold only values, so a copy shares nothing with the original.
TrustStoreFile cloneTrustStore(const TrustStoreFile& store) { return store; }

}  // namespace zar::plugins
