// The effective http.client scope of a release: the intersection of what its manifest
// requests and what the operator granted, the refusals of a release that may not use
// the network at all (as a real guest meets them), and the declared outbound services.
#include "plugins/http/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "plugins/host/host.h"
#include "guest_run.h"
#include "runtime_fixture.h"

namespace zar::plugins::http {
namespace scope_test {
namespace {

using guestrun::Problem;
using runtimetest::ExpectIssue;
using runtimetest::Guest;
using runtimetest::Release;
using runtimetest::RuntimeProject;

json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(HttpClientScope, RequestAndGrantIntersect) {
  struct Case {
    std::string name, request, grant;
    std::string methods, hosts;  // expected, comma-joined
    int64_t bytes = kDefaultMaxResponseBytes, timeout = kDefaultTimeoutMS;
    std::string denied;  // detail when refused
  } cases[] = {
      {"defaults", R"({"hosts":["api.example.com"]})", "{}", "GET", "api.example.com"},
      {"a grant without hosts allows every requested one, normalised and sorted",
       R"({"hosts":["b.example.com"," A.Example.com ","a.example.com",""],"methods":["POST","GET"]})", "{}",
       "GET,POST", "a.example.com,b.example.com"},
      {"grant hosts differing by case or blanks match, the requested form is kept",
       R"({"hosts":["api.example.com","cdn.example.net"]})", R"({"hosts":["  API.example.COM ","x.example.org"]})",
       "GET", "api.example.com"},
      {"no host in both", R"({"hosts":["api.example.com"]})", R"({"hosts":["cdn.example.net"]})", "", "", 0, 0,
       "http.client effective hosts are empty"},
      {"no requested hosts", R"({"methods":["GET"]})", "{}", "", "", 0, 0, "http.client manifest hosts are empty"},
      {"no request scope at all", "null", "{}", "", "", 0, 0, "http.client is not requested in manifest"},
      {"a request without methods allows GET only", R"({"hosts":["api.example.com"]})", R"({"methods":["POST"]})",
       "", "", 0, 0, "http.client effective methods are empty"},
      {"methods compare exactly", R"({"hosts":["h.example"],"methods":["GET","PUT"]})",
       R"({"methods":["get","PUT","PUT"]})", "PUT", "h.example"},
      {"the smaller response limit wins", R"({"hosts":["h.example"],"max_response_bytes":1000})",
       R"({"max_response_bytes":5000})", "GET", "h.example", 1000},
      {"a zero or fractional grant limit is ignored", R"({"hosts":["h.example"],"max_response_bytes":1000})",
       R"({"max_response_bytes":0,"timeout_ms":2.5})", "GET", "h.example", 1000},
      {"whole floats count", R"({"hosts":["h.example"]})", R"({"max_response_bytes":10.0})", "GET", "h.example", 10},
      {"never above 8 MiB", R"({"hosts":["h.example"],"max_response_bytes":99999999})", "{}", "GET", "h.example"},
      {"a grant timeout against the default", R"({"hosts":["h.example"]})", R"({"timeout_ms":5000})", "GET",
       "h.example", kDefaultMaxResponseBytes, 5000},
      {"a longer grant timeout gives the default", R"({"hosts":["h.example"]})", R"({"timeout_ms":60000})", "GET",
       "h.example", kDefaultMaxResponseBytes, 30000},
      {"a timeout beyond a day", R"({"hosts":["h.example"],"timeout_ms":90000000})", "{}", "", "", 0, 0,
       "http.client effective timeout_ms is out of range"},
  };
  for (const auto& c : cases) {
    auto got = EffectiveHttpClientScope(parsed(c.request), parsed(c.grant));
    if (!c.denied.empty()) {
      ExpectIssue(got, "plugin.capability_denied", c.denied);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(joined(got->Methods), c.methods) << c.name;
    EXPECT_EQ(joined(got->Hosts), c.hosts) << c.name;
    EXPECT_EQ(got->MaxResponseBytes, c.bytes) << c.name;
    EXPECT_EQ(got->TimeoutMS, c.timeout) << c.name;
  }
}

TEST(HttpClientScope, EndpointSummary) {
  EXPECT_EQ(FormatHttpClientDeclaredEndpoint({}), "");
  EXPECT_EQ(FormatHttpClientDeclaredEndpoint({"a.example"}), "a.example");
  EXPECT_EQ(FormatHttpClientDeclaredEndpoint({"a.example", "b.example", "c.example"}), "a.example, b.example, c.example");
  EXPECT_EQ(FormatHttpClientDeclaredEndpoint({"a.example", "b.example", "c.example", "d.example"}), "a.example +3 more");
  EXPECT_EQ(FormatHttpClientDeclaredEndpoint({"a", "b", "c", "d", "e"}), "a +4 more");
}

std::string httpRequest(std::string_view hosts) {
  return "\n[[requests]]\ncapability = \"http.client\"\nscope = { hosts = " + std::string(hosts) + " }\n";
}

// Releases as the operator may leave them, each asked for a fetch by a real guest:
// every refusal comes before any name is resolved or anything is sent.
TEST(HttpClientScope, ReleasesThatMayNotUseTheNetwork) {
  struct Case {
    std::string name;
    std::string manifest;
    std::function<void(RegistryPlugin&)> edit;
    std::string problem;
  } cases[] = {
      {"quarantined", httpRequest(R"(["api.example.com"])"),
       [](RegistryPlugin& p) { p.Quarantine = RegistryQuarantine{p.ActiveContentDigest, "bad", "2026-12-17T09:00:00Z", "op"}; },
       "invoke while quarantined"},
      {"disabled", httpRequest(R"(["api.example.com"])"), [](RegistryPlugin& p) { p.Enabled = false; },
       "plugin is not enabled"},
      {"not approved", httpRequest(R"(["api.example.com"])"), [](RegistryPlugin& p) { p.Approval.reset(); },
       "invoke without approval"},
      {"requested without hosts", "\n[[requests]]\ncapability = \"http.client\"\nscope = { methods = [\"GET\"] }\n",
       [](RegistryPlugin&) {}, "http.client manifest hosts are empty"},
      {"requested without a scope", "\n[[requests]]\ncapability = \"http.client\"\n", [](RegistryPlugin&) {},
       "http.client is not requested in manifest"},
      {"not requested", "", [](RegistryPlugin&) {}, "http.client is not requested in manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeProject project;
    Release r = project.Add("acme.net", Guest("netscript"),
                            [&](testing::PluginPackage& pkg) { pkg.Manifest += c.manifest; });
    RegistryPlugin& p = project.Entry("acme.net");
    p.Grants->Grants.push_back(RegistryGrant{"http.client", {}});
    c.edit(p);
    project.Save();
    auto host = Host::Load(project.dir.Path());
    ASSERT_TRUE(host);
    auto a = guestrun::Run(**host, "acme.net", r.Digest,
                           {guestrun::Request("http.client", "fetch", R"({"url":"https://api.example.com/"})")});
    EXPECT_EQ(Problem(a[0]), "plugin.capability_denied|Capability not granted|" + c.problem);
  }

  // Grants recorded for the release before: the dispatcher finds no grant for this one,
  // and the scope lookup says why.
  RuntimeProject project;
  Release first = project.Add("acme.net", Guest("netscript"),
                              [&](testing::PluginPackage& pkg) { pkg.Manifest += httpRequest(R"(["api.example.com"])"); });
  project.Entry("acme.net").Grants->Grants.push_back(RegistryGrant{"http.client", {}});
  RegistryGrants old = *project.Entry("acme.net").Grants;
  Release second = project.Add("acme.net", Guest("netscript"), [&](testing::PluginPackage& pkg) {
    pkg.Manifest += httpRequest(R"(["api.example.com", "cdn.example.net"])");
  });
  project.Entry("acme.net").Grants = old;
  project.Save();
  auto host = Host::Load(project.dir.Path());
  ASSERT_TRUE(host);
  ExpectIssue(lookupEffectiveHttpClientScope(**host, "acme.net", second.Digest), "plugin.capability_denied",
              "grants do not match active digest");
  ExpectIssue(lookupEffectiveHttpClientScope(**host, "acme.net", first.Digest), "plugin.capability_denied",
              "host call digest does not match enabled release");
  ExpectIssue(lookupEffectiveHttpClientScope(**host, "acme.none", first.Digest), "plugin.not_found",
              "unknown plugin acme.none");
  auto a = guestrun::Run(**host, "acme.net", second.Digest,
                         {guestrun::Request("http.client", "fetch", R"({"url":"https://api.example.com/"})")});
  EXPECT_EQ(Problem(a[0]), "plugin.capability_denied|Capability not granted|http.client is not granted to this digest");
}

TEST(HttpClientScope, DeclaredServicesListUsablePluginsOnly) {
  RuntimeProject project;
  auto add = [&](const std::string& id, const std::string& manifest, AnyMap grant) {
    project.Add(id, Guest("echo"), [&](testing::PluginPackage& pkg) { pkg.Manifest += manifest; });
    project.Entry(id).Grants->Grants.push_back(RegistryGrant{"http.client", std::move(grant)});
  };
  AnyMap narrow;
  narrow["hosts"] = json::Value::MakeArray({json::Value("b.example.com")});
  add("acme.zeta", httpRequest(R"(["z.example.com"])"), {});
  add("acme.alpha", httpRequest(R"(["b.example.com", "a.example.com", "c.example.com"])"), narrow);
  add("acme.quarantined", httpRequest(R"(["q.example.com"])"), {});
  add("acme.failing", httpRequest(R"(["f.example.com"])"), [] {
    AnyMap g;
    g["hosts"] = json::Value::MakeArray({json::Value("other.example.com")});
    return g;
  }());
  add("acme.silent", "", {});
  RegistryPlugin& q = project.Entry("acme.quarantined");
  q.Quarantine = RegistryQuarantine{q.ActiveContentDigest, "bad", "2026-12-17T09:00:00Z", "op"};
  project.Save();
  auto host = Host::Load(project.dir.Path());
  ASSERT_TRUE(host);
  auto services = HttpClientDeclaredServices(host->get());
  ASSERT_TRUE(services) << services.error().Message();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].PluginID, "acme.alpha");
  EXPECT_EQ(joined((*services)[0].Hosts), "b.example.com");
  EXPECT_EQ((*services)[1].PluginID, "acme.zeta");
  ExpectIssue(HttpClientDeclaredServices(nullptr), "plugin.not_found", "plugins not loaded");
}

}  // namespace
}  // namespace scope_test
}  // namespace zar::plugins::http
