#include "plugins/trust/signatures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ed25519.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "plugincontract/archive/tree_file.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"

namespace zar::plugins {
namespace trustsig {
namespace {

using plugincontract::FailIssue;
using plugincontract::PackageIssue;
using plugincontract::jsonschema::Document;

constexpr std::string_view kSignaturesFolder = "META-INF/signatures";
constexpr std::string_view kSignatureSuffix = ".json";

std::string textMember(const Document& doc, std::string_view name) {
  const Document* m = doc.Get(name);
  const std::string* text = m ? m->AsText() : nullptr;
  return text ? *text : std::string();
}

// The signature files of the tree's folder, by name, or nullopt when there is no folder.
// The folder is opened below the tree, so a link cannot send the listing elsewhere.
Result<std::optional<std::vector<std::string>>> signatureFiles(const std::string& tree) {
  base::Fd root(::open(tree.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (root.Get() < 0) return Fail(base::OsErr("open", "package tree", errno));
  const std::string folder(kSignaturesFolder);
  base::Fd dir(plugincontract::OpenFileBelow(root.Get(), folder));
  if (dir.Get() < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::string>>();
    if (errno == EXDEV || errno == ELOOP) {
      return FailIssue("plugin.path_invalid", "path escapes archive root: " + base::Quote(folder));
    }
    return Fail(Errorf("read signatures dir: %w", base::OsErr("open", folder, errno)));
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return Fail(Errorf("read signatures dir: %w", base::OsErr("stat", folder, errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("read signatures dir: %w", base::OsErr("open", folder, ENOTDIR)));
  std::vector<base::DirEntry> entries = ZAR_TRY(base::ReadDirAt(dir.Get(), folder));
  std::vector<std::string> names;
  for (const base::DirEntry& e : entries) {
    if (!e.IsDir() && e.name.ends_with(kSignatureSuffix)) names.push_back(e.name);
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

// A failure reading one signature keeps its own issue code; anything else is the
// signature's fault.
Error signatureReadError(const Error& err) {
  if (err.As<PackageIssue>() != nullptr) return err;
  return plugincontract::IssueError("plugin.signature_invalid", err.Message());
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list)
    if (s == item) return true;
  return false;
}

}  // namespace
}  // namespace trustsig

using namespace trustsig;

Result<std::string> signatureMessage(std::string_view content_digest) {
  std::string_view hex = content_digest;
  if (hex.starts_with("sha256:")) hex.remove_prefix(7);
  auto digest = base::HexDecode(hex);
  if (!digest) return FailIssue("plugin.signature_invalid", "content digest is not hex");
  if (digest->size() != 32) return FailIssue("plugin.signature_invalid", "content digest is not 32 bytes");
  std::string message(kSignatureTag);
  message.push_back('\0');
  message += *digest;
  return message;
}

Result<std::string> signatureOutcome(const Document& doc, const TrustStoreFile& store, std::string_view plugin_id,
                                     std::string_view content_digest, base::Time now) {
  const Document* algorithm = doc.Get("algorithm");
  if (algorithm == nullptr || algorithm->AsText() == nullptr || *algorithm->AsText() != "Ed25519") {
    return FailIssue("plugin.signature_invalid", "signature algorithm is not Ed25519");
  }
  const Document* digest = doc.Get("contentDigest");
  if (digest == nullptr || digest->AsText() == nullptr || *digest->AsText() != content_digest) {
    return FailIssue("plugin.signature_invalid", "signature contentDigest does not match package");
  }
  auto signature = base::Base64Decode(textMember(doc, "signature"));
  if (!signature) return FailIssue("plugin.signature_invalid", "signature is not standard base64");
  const std::string message = ZAR_TRY(signatureMessage(content_digest));

  const std::string key_id = textMember(doc, "keyId");
  const TrustKey* key = lookupTrustKey(store, key_id);
  // A key the operator never trusted, or no longer does, vouches for nothing, so its
  // signature is not worth verifying.
  if (key == nullptr || key->expired(now)) return std::string(kSignedUntrusted);
  auto public_key = parseEd25519PublicKey(key->PublicKey);
  if (!public_key) {
    return FailIssue("plugin.signature_invalid",
                     "trust-store key " + base::Quote(key_id) + " is not a usable Ed25519 public key");
  }
  if (!ZAR_TRY(base::VerifyEd25519(*public_key, message, *signature))) {
    return FailIssue("plugin.signature_invalid", "Ed25519 verify failed for key " + base::Quote(key_id));
  }
  if (!key->RevokedAt.empty()) return std::string(kSignatureRevoked);
  return std::string(pluginIDAllowed(key->AllowedPluginIDs, plugin_id) ? kSignedTrusted : kSignedUntrusted);
}

std::string aggregateReleaseTrust(const std::vector<SignatureReport>& reports) {
  bool untrusted = false;
  for (const SignatureReport& r : reports) {
    if (r.Outcome == kSignedTrusted) return std::string(kSignedTrusted);
    if (r.Outcome == kSignedUntrusted || r.Outcome == kSignatureRevoked) untrusted = true;
  }
  return std::string(untrusted ? kSignedUntrusted : kUnsigned);
}

Result<SignatureEvaluation> evaluateSignatures(const std::string& tree, const TrustStoreFile& store,
                                               std::string_view plugin_id, std::string_view content_digest,
                                               const std::vector<std::string>& publisher_key_ids) {
  SignatureEvaluation out;
  auto names = ZAR_TRY(signatureFiles(tree));
  if (!names) {
    out.ReleaseTrust = std::string(kUnsigned);
    return out;
  }
  const base::Time now = base::Time::Now();
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : *names) {
    const std::string stem = name.substr(0, name.size() - kSignatureSuffix.size());
    auto bytes = plugincontract::ReadTreeFile(tree, std::string(kSignaturesFolder) + "/" + name);
    if (!bytes) return Fail(signatureReadError(bytes.error()));
    auto doc = plugincontract::schema::DecodeJSONDocument(*bytes);
    if (!doc) return Fail(signatureReadError(doc.error()));
    std::string key_id = textMember(*doc, "keyId");
    if (key_id.empty()) key_id = stem;
    if (key_id != stem) {
      return FailIssue("plugin.signature_invalid", Sprintf("signature keyId %q does not match filename stem %q", key_id, stem));
    }
    if (!seen.insert(key_id).second) {
      return FailIssue("plugin.signature_invalid", "duplicate signature keyId " + base::Quote(key_id));
    }
    if (!publisher_key_ids.empty() && !contains(publisher_key_ids, key_id)) {
      return FailIssue("plugin.signature_invalid", "signature keyId " + base::Quote(key_id) + " is not in publisher.key_ids");
    }
    std::string outcome = ZAR_TRY(signatureOutcome(*doc, store, plugin_id, content_digest, now));
    out.Reports.push_back(SignatureReport{key_id, std::move(outcome)});
  }
  out.ReleaseTrust = aggregateReleaseTrust(out.Reports);
  return out;
}

}  // namespace zar::plugins
