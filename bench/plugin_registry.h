// A project for the plugin benchmarks whose registry holds one release of id, enabled,
// approved and given grants, with no archive behind it: the benchmarks that time the
// jobs, state and commit rooms need no guest. Header-only.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fsutil.h"
#include "plugins/host/registry.h"

namespace zar::bench {

// The registry entry of such a release; a caller may set more of it before saving.
inline zar::plugins::RegistryPlugin enabledRelease(std::string_view id, const std::string& digest,
                                                   std::vector<zar::plugins::RegistryGrant> grants) {
  namespace pl = zar::plugins;
  pl::RegistryPlugin p;
  p.ID = std::string(id);
  pl::RegistryRelease r;
  r.ContentDigest = digest;
  r.Version = "1.0.0";
  r.ReleaseTrust = "unsigned";
  pl::RegistryTransport t;
  t.ArchiveDigest = "sha256:" + std::string(64, 'b');
  t.InstalledAt = "2026-12-17T09:00:00Z";
  r.Transports.push_back(t);
  p.Releases.push_back(r);
  p.DurableState = "enabled";
  p.Enabled = true;
  p.ActiveContentDigest = digest;
  p.Approval = pl::RegistryApproval{digest, "2026-12-17T09:00:00Z", "operator", ""};
  p.Grants = pl::RegistryGrants{digest, "", std::move(grants)};
  return p;
}

// A new temporary project (named after prefix) whose registry holds entry alone; exits
// the benchmark when it cannot be made.
inline std::string projectWith(const char* prefix, const zar::plugins::RegistryPlugin& entry) {
  auto root = zar::base::MakeTempDir(prefix);
  if (!root) {
    fprintf(stderr, "temp dir: %s\n", root.error().Message().c_str());
    exit(1);
  }
  zar::plugins::RegistryFile reg = zar::plugins::EmptyRegistry();
  reg.Plugins = {entry};
  if (auto st = zar::plugins::saveRegistry(*root, reg); !st) {
    fprintf(stderr, "save registry: %s\n", st.error().Message().c_str());
    exit(1);
  }
  return *root;
}

}  // namespace zar::bench
