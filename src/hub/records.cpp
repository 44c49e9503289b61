#include "hub/records.h"

#include "base/ids.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace zar::hub {

bool Role::valid() const { return Value == "owner" || Value == "editor" || Value == "reader"; }

bool Role::allowsWrite() const { return Value == "owner" || Value == "editor"; }

void JsonEncode(json::Writer& w, const Role& r) { w.String(r.Value); }

Status JsonDecode(json::Parser& p, Role& r) { return p.ReadString(r.Value); }

bool JsonIsEmpty(const Role& r) { return r.Value.empty(); }

Result<std::string> randomID() { return base::RandomHex(32); }

std::string_view normalizedHashView(std::string_view hash) {
  std::string_view h = base::TrimUnicodeSpace(hash);
  if (base::HasPrefix(h, "sha256:")) h.remove_prefix(7);
  return h;
}

std::string normalizeHash(std::string_view hash) { return std::string(normalizedHashView(hash)); }

}  // namespace zar::hub
