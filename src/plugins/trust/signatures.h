// A package's publisher signatures judged against a trust store: one report per
// signature file of META-INF/signatures and one release trust for the package. Pure
// functions of their arguments and the package tree; the caller hands in its own copy
// of the store. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "plugincontract/schema/jsonschema/document.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {

// Outcomes of one signature, and the trust of a release without signatures.
inline constexpr std::string_view kSignedTrusted = "signed-trusted";
inline constexpr std::string_view kSignedUntrusted = "signed-untrusted";
inline constexpr std::string_view kSignatureRevoked = "revoked";
inline constexpr std::string_view kUnsigned = "unsigned";

// Publishers sign this tag, one zero byte and the 32 digest bytes. Changing it makes
// every signature ever made fail.
inline constexpr std::string_view kSignatureTag = "zar.plugin.signature.v1";
static_assert(kSignatureTag.size() == 23);

// The 56 signed bytes for a content digest ("sha256:" and 64 hex digits); a digest that
// is not hex or not 32 bytes is "plugin.signature_invalid".
Result<std::string> signatureMessage(std::string_view content_digest);

// The outcome of one signature document for the package plugin_id with content_digest,
// at now. A signature by a key the store lacks, or by an expired key, is untrusted
// without being verified; under any other key a bad signature is an error
// ("plugin.signature_invalid"), as is a document naming another package.
Result<std::string> signatureOutcome(const plugincontract::jsonschema::Document& doc, const TrustStoreFile& store,
                                     std::string_view plugin_id, std::string_view content_digest, base::Time now);

// "signed-trusted" when any report is; else "signed-untrusted" when there is any
// report; else "unsigned".
std::string aggregateReleaseTrust(const std::vector<SignatureReport>& reports);

struct SignatureEvaluation {
  std::vector<SignatureReport> Reports;  // in file-name order
  std::string ReleaseTrust;
};

// Every "<key id>.json" of META-INF/signatures below the extracted package tree, read
// without leaving the tree. publisher_key_ids, when not empty, lists the only key ids a
// signature may name. A tree without the folder is "unsigned".
Result<SignatureEvaluation> evaluateSignatures(const std::string& tree, const TrustStoreFile& store,
                                               std::string_view plugin_id, std::string_view content_digest,
                                               const std::vector<std::string>& publisher_key_ids);

}  // namespace zar::plugins
