#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace trustkeys {
namespace {

using plugincontract::FailIssue;

constexpr size_t kMaxKeyIDBytes = 128;
constexpr size_t kMaxPatterns = 64;
constexpr size_t kKeyBytes = 32;

// SubjectPublicKeyInfo of an Ed25519 key: SEQUENCE(42) { SEQUENCE(5) { OID 1.3.101.112 },
// BIT STRING(33) with no unused bits }, then the 32 key bytes.
constexpr std::string_view kEd25519SPKIPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};

bool keyIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool patternChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '*' || c == '-'; }

// ^[a-z0-9.*-]+(\.[a-z0-9.*-]+)*$: the group adds nothing the first class does not
// already admit, so this is one or more of those characters.
bool patternShape(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p)
    if (!patternChar(c)) return false;
  return true;
}

// Only '*' and '?' are special; the bracket and escape forms other globs know are not
// part of this language, so a pattern holding them is malformed rather than literal.
bool wellFormedGlob(std::string_view p) { return p.find_first_of("[]\\") == std::string_view::npos; }

// Whole-text glob match by the greedy star walk: on a mismatch, retry from the last star
// one character further on, which keeps the cost at most pattern times text.
bool globMatch(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, resume = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      pi++;
      si++;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

// One DER element at the front of der: its tag and contents, der advanced past it.
// Only the short and one- or two-byte long length forms; anything else is not a key.
bool derElement(std::string_view& der, unsigned char& tag, std::string_view& body) {
  if (der.size() < 2) return false;
  tag = static_cast<unsigned char>(der[0]);
  size_t len = static_cast<unsigned char>(der[1]);
  size_t head = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 2 || der.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    head += n;
  }
  if (der.size() - head < len) return false;
  body = der.substr(head, len);
  der.remove_prefix(head + len);
  return true;
}

// The algorithm OID of a SubjectPublicKeyInfo (algorithm sequence led by an OID, then
// a bit string), or nullopt when der is none, so that a key of another algorithm is told
// apart from bytes that are no key at all.
std::optional<std::string_view> spkiAlgorithm(std::string_view der) {
  unsigned char tag = 0;
  std::string_view outer, algorithm, oid, bits;
  if (!derElement(der, tag, outer) || tag != 0x30 || !der.empty()) return std::nullopt;
  if (!derElement(outer, tag, algorithm) || tag != 0x30) return std::nullopt;
  if (!derElement(algorithm, tag, oid) || tag != 0x06) return std::nullopt;
  if (!derElement(outer, tag, bits) || tag != 0x03 || !outer.empty()) return std::nullopt;
  return oid;
}

// The key of the one Ed25519 DER form. An Ed25519 algorithm in any other shape (with
// parameters, a key of another length) is as malformed as bytes that are no key.
Result<std::string> ed25519FromDER(std::string_view der, std::string_view notEd25519, std::string_view malformed) {
  if (der.size() == kEd25519SPKIPrefix.size() + kKeyBytes && der.starts_with(kEd25519SPKIPrefix)) {
    return std::string(der.substr(kEd25519SPKIPrefix.size()));
  }
  constexpr std::string_view kEd25519OID{"\x2b\x65\x70", 3};
  auto oid = spkiAlgorithm(der);
  if (oid && *oid != kEd25519OID) return Fail(Error(std::string(notEd25519)));
  return Fail(Error(std::string(malformed)));
}

// The bytes of the first PEM block of text, or nullopt when text holds none.
std::optional<std::string> pemBlockBytes(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const bool line_start = at == 0 || text[at - 1] == '\n';
    const size_t eol = text.find('\n', at);
    std::string_view first = text.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (first.ends_with('\r')) first.remove_suffix(1);
    at += kBegin.size();
    if (!line_start || eol == std::string_view::npos || !first.ends_with("-----") ||
        first.size() < kBegin.size() + 5) {
      continue;
    }
    const std::string_view label = first.substr(kBegin.size(), first.size() - kBegin.size() - 5);
    const std::string end = "-----END " + std::string(label) + "-----";
    const size_t end_at = text.find(end, eol + 1);
    if (end_at == std::string_view::npos) continue;
    auto bytes = base::Base64Decode(text.substr(eol + 1, end_at - eol - 1));
    if (!bytes) continue;
    return *bytes;
  }
  return std::nullopt;
}

std::string quoted(std::string_view s) { return base::Quote(s); }

}  // namespace
}  // namespace trustkeys

using namespace trustkeys;

bool TrustKey::expired(base::Time t) const {
  if (ExpiresAt.empty()) return false;
  auto at = base::ParseRfc3339(ExpiresAt);
  if (!at) return true;
  return !(*at > t);
}

bool validTrustKeyID(std::string_view id) {
  if (id.empty() || id.size() > kMaxKeyIDBytes) return false;
  for (char c : id)
    if (!keyIDChar(c)) return false;
  return true;
}

Result<std::vector<std::string>> normalizeAllowedPluginIDs(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return FailIssue("plugin.invalid_input", "allowed_plugin_ids must contain at least one pattern");
  if (patterns.size() > kMaxPatterns) {
    return FailIssue("plugin.invalid_input", "allowed_plugin_ids may contain at most 64 patterns");
  }
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const std::string& given : patterns) {
    const std::string p(base::TrimSpace(given));
    if (p.empty()) return FailIssue("plugin.invalid_input", "allowed_plugin_ids pattern must not be empty");
    if (!patternShape(p)) return FailIssue("plugin.invalid_input", "allowed_plugin_ids pattern " + quoted(p) + " is invalid");
    if (!wellFormedGlob(p)) {
      return FailIssue("plugin.invalid_input", "allowed_plugin_ids pattern " + quoted(p) + " is not a valid glob");
    }
    for (const std::string& earlier : out) {
      if (earlier == p) return FailIssue("plugin.invalid_input", "duplicate allowed_plugin_ids pattern " + quoted(p));
    }
    out.push_back(p);
  }
  return out;
}

Result<std::string> parseEd25519PublicKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto block = pemBlockBytes(text)) {
    return ed25519FromDER(*block, "PEM key is not Ed25519", "PEM block is not a PKIX public key");
  }
  std::string bytes = ZAR_TRY(base::Base64Decode(text));
  if (bytes.size() == kKeyBytes) return bytes;
  return ed25519FromDER(bytes, "PKIX key is not Ed25519", "public key is not 32-byte Ed25519 or PKIX");
}

Result<std::string> normalizeTrustPublicKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return FailIssue("plugin.invalid_input", "public_key is required");
  auto key = parseEd25519PublicKey(text);
  if (!key) return FailIssue("plugin.invalid_input", "public_key is not a usable Ed25519 public key");
  return base::Base64Encode(*key);
}

const TrustKey* lookupTrustKey(const TrustStoreFile& store, std::string_view key_id) {
  for (const TrustKey& k : store.Keys) {
    if (k.KeyID == key_id && k.Algorithm == "Ed25519") return &k;
  }
  return nullptr;
}

bool pluginIDAllowed(const std::vector<std::string>& patterns, std::string_view id) {
  for (const std::string& p : patterns) {
    if (wellFormedGlob(p) && globMatch(p, id)) return true;
  }
  return false;
}

}  // namespace zar::plugins
