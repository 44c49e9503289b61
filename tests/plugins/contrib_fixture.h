// Projects for the contributions and bridge suites: releases stored under their
// installed names with manifests that gain browser contributions, extra archive members
// and grants per test, and the host loaded over them. Header-only; one project belongs
// to one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "runtime_fixture.h"

namespace zar::plugins::contribtest {

struct GrantOf {
  std::string Capability;
  AnyMap Scope;
};

// A scope with one list of texts under key.
inline AnyMap ListScope(const std::string& key, std::vector<std::string> items) {
  json::Value::Array list;
  for (std::string& i : items) list.emplace_back(std::move(i));
  return AnyMap{{key, json::Value::MakeArray(std::move(list))}};
}

struct ContribProject {
  runtimetest::RuntimeProject project;
  std::shared_ptr<Host> host;
  std::vector<std::string> ids;

  ~ContribProject() {
    if (host) {
      for (const std::string& id : ids) host->stopRuntime(id);
    }
  }
  std::string Root() const { return project.dir.Path(); }

  // A release of id whose manifest gains toml, with extra members and the grants; module
  // empty stores no guest.
  std::string Add(const std::string& id, const std::string& toml, std::vector<GrantOf> grants = {},
                  std::vector<std::pair<std::string, std::string>> members = {}, const std::string& module = "") {
    std::string digest = project
                             .Add(id, module,
                                  [&](testing::PluginPackage& p) {
                                    p.Manifest += toml;
                                    for (auto& [name, bytes] : members) p.Set(name, bytes);
                                  })
                             .Digest;
    RegistryPlugin& e = project.Entry(id);
    for (GrantOf& g : grants) e.Grants->Grants.push_back({g.Capability, std::move(g.Scope)});
    Bump();
    ids.push_back(id);
    return digest;
  }
  RegistryPlugin& Entry(const std::string& id) { return project.Entry(id); }
  // Saves the registry under the next etag, as every lifecycle save does.
  void Bump() {
    project.reg.ETag = nextETag(project.reg.ETag);
    project.Save();
  }
  Host& Open() {
    auto loaded = Host::Load(Root());
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().Message());
    host = *loaded;
    return *host;
  }
};

}  // namespace zar::plugins::contribtest
