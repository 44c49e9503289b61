#include "executable/registry.h"

#include <algorithm>

#include "base/strings.h"
#include "base/unicode.h"
#include "executable/provider_testpreview.h"

namespace zar::executable {

namespace {

std::vector<ProviderDef>& registry() {
  // Built on first use, which the static's initialisation makes safe from any thread;
  // only tests register later, before their requests.
  static std::vector<ProviderDef> providers{TestPreviewProvider()};
  return providers;
}

// The extension of the last path element with its dot, lower-cased; "" without one.
std::string extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return base::ToLowerAscii(name.substr(i - 1));
  }
  return {};
}

bool signatureMatches(const SignatureSpec& sig, std::string_view head) {
  if (sig.Offset < 0) return false;
  const auto off = static_cast<uint64_t>(sig.Offset);
  if (head.size() < off + sig.Magic.size()) return false;
  return head.substr(off, sig.Magic.size()) == sig.Magic;
}

// The union of both lists, normalised; empty when nothing is left.
std::vector<std::string> mergeExtensions(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto* list : {&a, &b}) {
    for (const std::string& e : *list) {
      std::string norm = base::ToLowerAscii(base::TrimUnicodeSpace(e));
      if (!norm.empty()) out.push_back(std::move(norm));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

const std::vector<ProviderDef>& RegisteredProviders() { return registry(); }

ScopedProviderForTest::ScopedProviderForTest(ProviderDef p) : id_(p.ID) { registry().push_back(std::move(p)); }

ScopedProviderForTest::~ScopedProviderForTest() {
  auto& r = registry();
  r.erase(std::remove_if(r.begin(), r.end(), [&](const ProviderDef& p) { return p.ID == id_; }), r.end());
}

const ProviderDef* MatchProviderForPreviews(std::string_view name, std::string_view head, PreviewSwitches previews) {
  (void)previews;
  const std::string ext = extensionOf(name);
  const ProviderDef* by_extension = nullptr;
  for (const ProviderDef& p : RegisteredProviders()) {
    for (const SignatureSpec& sig : p.Signatures) {
      if (signatureMatches(sig, head)) return &p;
    }
    if (by_extension || ext.empty()) continue;
    for (const std::string& e : p.Extensions) {
      if (base::EqualFoldAscii(e, ext)) {
        by_extension = &p;
        break;
      }
    }
  }
  return by_extension;
}

std::vector<std::string> RegisteredOccupancyExtensions() {
  std::vector<std::string> all;
  for (const ProviderDef& p : RegisteredProviders()) all.insert(all.end(), p.Extensions.begin(), p.Extensions.end());
  return mergeExtensions(all, {});
}

executable::Status Capabilities(std::string_view root, bool executionEnabled, bool automaticPosters,
                                std::string_view salt) {
  (void)root;
  (void)salt;
  executable::Status st;
  st.ExecutionEnabled = executionEnabled;
  st.AutomaticPosters = automaticPosters;
  st.OccupancyExtensions = RegisteredOccupancyExtensions();
  return st;
}

executable::Status MergePluginCapabilities(const std::vector<PluginProviderSlot>& slots,
                                           const std::vector<PlayerSlot>& players,
                                           const std::vector<std::string>& extensions, executable::Status base) {
  for (const PluginProviderSlot& s : slots) base.Providers.push_back(ProviderInfo{s.ID});
  base.Players.insert(base.Players.end(), players.begin(), players.end());
  base.OccupancyExtensions = mergeExtensions(base.OccupancyExtensions, extensions);
  return base;
}

}  // namespace zar::executable
