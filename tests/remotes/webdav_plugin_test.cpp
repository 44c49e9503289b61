// The WebDAV transport's checks and listing reader, with the plugin played by scripted
// answers through the adapter's invoker and the server by a scripted loopback server:
// the rules every plan must pass before a request is sent, the checks of each step as
// it is sent, and the PROPFIND reader's batches, limits and malformed answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/server.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"
#include "remotes/webdav/webdav.h"
#include "xmlstream/reader.h"

namespace zar::remotes::davplan_test {
namespace {

// A loopback server answering through script; the requests it saw, as method and target.
class Scripted {
 public:
  using Script = std::function<void(net::ResponseWriter&, net::Request&)>;
  explicit Scripted(Script script) : script_(std::move(script)) {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r.Method + " " + r.Target + " " + r.Headers.Get("Depth") + r.Headers.Get("If-Match") +
                        r.Headers.Get("If-None-Match"));
      }
      script_(w, r);
    });
    if (!server_->Listen("127.0.0.1:0")) std::abort();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Scripted() {
    server_->Close();
    thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://" + server_->Addr() + std::string(path); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Every request answered with status and body.
Scripted::Script answer(int status, std::string body = {}) {
  return [status, body](net::ResponseWriter& w, net::Request& r) {
    (void)r.ReadBody(1 << 20);
    w.Headers().Set("ETag", "\"v2\"");
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
  };
}

// The plugin: a plan from plan_for, and the listing batches read the way the included
// plugin reads them (each DAV: response an entry), every batch kept.
struct FakePlugin {
  std::function<std::string(const json::Value& input)> plan_for;
  std::vector<std::string> batches;

  WebDAVInvoker Invoker() {
    return [this](const base::Context&, std::string_view op, std::string_view input) -> Result<std::string> {
      const json::Value in = ZAR_TRY(json::Parse(input));
      if (op == kWebDAVPlanOperation) {
        return R"({"schema":"zar.plugin.result/v1","output":)" + plan_for(in) + "}";
      }
      const std::string& xml = in.Get("xml")->AsString();
      batches.push_back(xml);
      return R"({"schema":"zar.plugin.result/v1","output":)" + ZAR_TRY(entriesOf(xml)) + "}";
    };
  }

  static Result<std::string> entriesOf(const std::string& xml) {
    struct reader : xmlstream::Handler {
      std::vector<std::string> path;
      std::string out = "[", href;
      bool collection = false;
      Status StartElement(const xmlstream::Name& n, std::span<const xmlstream::Attribute>) override {
        path.emplace_back(n.Local);
        if (n.Local == "collection") collection = true;
        return {};
      }
      Status EndElement(const xmlstream::Name& n) override {
        path.pop_back();
        if (n.Local == "response") {
          out += std::string(out.size() > 1 ? "," : "") + R"({"href":)" + json::Encode(href).value() +
                 R"(,"collection":)" + (collection ? "true" : "false") + R"(,"size":3,"etag":"\"e\""})";
          href.clear();
          collection = false;
        }
        return {};
      }
      Status Text(std::string_view t) override {
        if (!path.empty() && path.back() == "href") href += t;
        return {};
      }
    } r;
    ZAR_CHECK(xmlstream::Read(xml, r));
    return r.out + "]";
  }
};

// A plan of one step.
std::string step(std::string_view method, std::string_view path, std::string_view headers = "{}",
                 std::string_view accept = "[200,201,204,207]") {
  return R"({"method":")" + std::string(method) + R"(","path":")" + std::string(path) + R"(","headers":)" +
         std::string(headers) + R"(,"accept":)" + std::string(accept) + R"(,"conflict":[412],"notFound":[404]})";
}
std::string plan(const std::vector<std::string>& steps) {
  std::string s = R"({"steps":[)";
  for (size_t i = 0; i < steps.size(); ++i) s += (i ? "," : "") + steps[i];
  return s + "]}";
}

std::shared_ptr<webDAVPluginBlob> open(FakePlugin& plugin, const Scripted& server, std::string_view bucket,
                                       std::string_view base = "/dav/") {
  auto blob = OpenWebDAVPluginBlob(plugin.Invoker(), "sha256:" + std::string(64, 'a'), server.URL(base), bucket,
                                   "user", "pass");
  EXPECT_TRUE(blob) << blob.error().Message();
  return blob ? *blob : nullptr;
}

std::string errOf(const Status& st) { return st ? std::string() : st.error().Message(); }
template <class T>
std::string errOf(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

const std::string kOutside = "WebDAV Sync Plugin returned a request outside the selected Sync operation";

struct PlanCase {
  std::string name;
  std::string operation;  // ping, ensure, put, get, list
  PutCond cond;
  std::string plan;
  std::string want;  // "" for a plan that passes and is performed
};

TEST(WebDAVPlugin, PlanRules) {
  const std::string quoted_abc = R"({"If-Match":"\"abc\""})";
  const std::vector<PlanCase> cases = {
      {"put: parents then the conditional put", "put", {"abc", ""},
       plan({step("MKCOL", "root/a"), step("MKCOL", "root/a/b"), step("PUT", "root/a/b/f.txt", quoted_abc)}), ""},
      {"put: the put first", "put", {"", "*"},
       plan({step("PUT", "root/a/b/f.txt", R"({"If-None-Match":"*"})"), step("MKCOL", "root/a")}), kOutside},
      {"put: an MKCOL of the target", "put", {"", "*"},
       plan({step("MKCOL", "root/a/b/f.txt"), step("PUT", "root/a/b/f.txt", R"({"If-None-Match":"*"})")}),
       kOutside},
      {"put: the quoted tag is the same condition", "put", {"\"abc\"", ""},
       plan({step("PUT", "/root/a/b/f.txt/", quoted_abc)}), ""},
      {"put: If-Match unquoted", "put", {"abc", ""}, plan({step("PUT", "root/a/b/f.txt", R"({"If-Match":"abc"})")}),
       "WebDAV Sync Plugin omitted the version condition"},
      {"put: If-Match in small letters when required", "put", {"abc", ""},
       plan({step("PUT", "root/a/b/f.txt", R"({"if-match":"\"abc\""})")}),
       "WebDAV Sync Plugin omitted the version condition"},
      {"put: If-Match in small letters when not required", "put", {},
       plan({step("PUT", "root/a/b/f.txt", R"({"if-match":"\"abc\""})")}),
       "WebDAV Sync Plugin requested an unsupported header"},
      {"put: no If-None-Match", "put", {"", "*"}, plan({step("PUT", "root/a/b/f.txt")}),
       "WebDAV Sync Plugin omitted the no-clobber condition"},
      {"put: If-None-Match *", "put", {"", "*"},
       plan({step("PUT", "root/a/b/f.txt", R"({"If-None-Match":"*","Content-Type":"text/plain"})")}), ""},
      {"put: no step", "put", {}, plan({}), "WebDAV Sync Plugin returned an invalid request plan"},
      {"list: depth infinity", "list", {}, plan({step("PROPFIND", "root/a", R"({"Depth":"infinity"})")}), kOutside},
      {"list: depth 1", "list", {}, plan({step("PROPFIND", "root/a", R"({"Depth":"1"})")}), ""},
      {"ping: depth 1", "ping", {}, plan({step("PROPFIND", "root", R"({"Depth":"1"})")}), kOutside},
      {"ping: depth 0", "ping", {}, plan({step("PROPFIND", "root", R"({"Depth":"0"})")}), ""},
      {"ping: no step", "ping", {}, plan({}), "WebDAV Sync Plugin returned an invalid request plan"},
      {"get: another key", "get", {}, plan({step("GET", "root/a/other")}), kOutside},
      {"ensure: no step", "ensure", {}, plan({}), ""},
      {"ensure: the root twice", "ensure", {}, plan({step("MKCOL", "root"), step("MKCOL", "root/")}), ""},
      {"ensure: a folder beside the root", "ensure", {}, plan({step("MKCOL", "rootless")}), kOutside},
      {"ensure: a folder inside the root", "ensure", {}, plan({step("MKCOL", "root/a")}), kOutside},
      {"ensure: 129 steps", "ensure", {}, plan(std::vector<std::string>(129, step("MKCOL", "root"))),
       "WebDAV Sync Plugin returned an invalid request plan"},
      {"ensure: 128 steps", "ensure", {}, plan(std::vector<std::string>(128, step("MKCOL", "root"))), ""},
      {"get: a DELETE", "get", {}, plan({step("DELETE", "root/a/b/f.txt")}), kOutside},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted server(answer(c.operation == "list" || c.operation == "ping" ? 207 : 201,
                           c.operation == "list" ? R"(<multistatus xmlns="DAV:"></multistatus>)" : ""));
    FakePlugin plugin{[&](const json::Value&) { return c.plan; }, {}};
    auto blob = open(plugin, server, "/root/");
    ASSERT_TRUE(blob);
    const base::Context ctx = base::Context::Background();
    std::string got;
    if (c.operation == "put") {
      BytesReader body("abc");
      got = errOf(blob->Put(ctx, "", "a/b/f.txt", body, 3, c.cond));
    } else if (c.operation == "get") {
      got = errOf(blob->Get(ctx, "", "a/b/f.txt"));
    } else if (c.operation == "list") {
      got = errOf(blob->List(ctx, "", "a"));
    } else if (c.operation == "ping") {
      got = errOf(blob->Ping(ctx));
    } else {
      got = errOf(blob->EnsureBucket(ctx, ""));
    }
    EXPECT_EQ(got, c.want);
    // A refused plan sends nothing.
    if (!c.want.empty()) {
      EXPECT_TRUE(server.Seen().empty());
    }
  }
}

// Each step is checked again as it is sent, behind the operation's rules (which refuse
// a DELETE or a path beside the root first: see PlanRules).
TEST(WebDAVPlugin, ExecuteRefusesMethodsPathsAndHeaders) {
  Scripted server(answer(201));
  FakePlugin plugin{[](const json::Value&) { return std::string(); }, {}};
  auto blob = open(plugin, server, "root");
  ASSERT_TRUE(blob);
  struct Case {
    std::string name;
    webDAVStep step;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"DELETE", {.Method = "DELETE", .Path = "root/a", .Accept = {204}},
       "WebDAV Sync Plugin requested an unsupported method"},
      {"a path beside the root", {.Method = "GET", .Path = "rootless/a", .Accept = {200}},
       "WebDAV Sync Plugin requested a path outside this binding"},
      {"the base URL itself", {.Method = "PROPFIND", .Path = "", .Accept = {207}},
       "WebDAV Sync Plugin requested a path outside this binding"},
      {"an Authorization header",
       {.Method = "GET", .Path = "root/a", .Headers = {{"Authorization", "Basic eDp5"}}, .Accept = {200}},
       "WebDAV Sync Plugin requested an unsupported header"},
      {"a PUT without a body", {.Method = "PUT", .Path = "root/a", .Accept = {201}},
       "WebDAV upload has no file body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errOf(blob->execute(base::Context::Background(), webDAVPlan{{c.step}}, nullptr, 0, nullptr)), c.want);
  }
  EXPECT_TRUE(server.Seen().empty());
}

TEST(WebDAVPlugin, ResultDocumentAndStatuses) {
  const base::Context ctx = base::Context::Background();
  {
    Scripted server(answer(201));
    auto blob = OpenWebDAVPluginBlob(
        [](const base::Context&, std::string_view, std::string_view) -> Result<std::string> {
          return std::string(R"({"schema":"zar.plugin.result/v2","output":{"steps":[]}})");
        },
        "d", server.URL("/"), "", "u", "p");
    ASSERT_TRUE(blob);
    EXPECT_EQ(errOf((*blob)->EnsureBucket(ctx, "")), "WebDAV Sync Plugin returned an invalid result");
  }
  {
    Scripted server(answer(201));
    auto blob = OpenWebDAVPluginBlob(
        [](const base::Context&, std::string_view, std::string_view) -> Result<std::string> {
          return Fail("plugin.not_enabled: plugin is not enabled");
        },
        "d", server.URL("/"), "", "u", "p");
    ASSERT_TRUE(blob);
    EXPECT_EQ(errOf((*blob)->Ping(ctx)), "WebDAV Sync Plugin: plugin.not_enabled: plugin is not enabled");
  }
  EXPECT_EQ(errOf(OpenWebDAVPluginBlob({}, "d", "http://127.0.0.1/", "", "u", "  ")), "sync credentials missing");

  // A GET answered 404: absent when the step says so, else the status error; 412 on a
  // put is the conflict; the entity tag comes back without its quotes.
  Scripted server([](net::ResponseWriter& w, net::Request& r) {
    (void)r.ReadBody(1 << 20);
    w.Headers().Set("ETag", "\"v2\"");
    w.WriteHeader(r.Method == "GET" ? 404 : r.Headers.Get("If-Match").empty() ? 201 : 412);
  });
  std::string get_plan;
  FakePlugin plugin{[&](const json::Value& in) {
                      const std::string op = in.Get("operation")->AsString();
                      if (op == "get") return get_plan;
                      return plan({step("PUT", "x", op == "put" && !in.Get("ifMatch")->AsString().empty()
                                                         ? R"({"If-Match":"\"old\""})"
                                                         : "{}")});
                    },
                    {}};
  auto blob = open(plugin, server, "/", "/dav/");
  get_plan = plan({step("GET", "x", "{}", "[200]")});
  EXPECT_EQ(errOf(blob->Get(ctx, "", "x")), "sync object not found");
  get_plan = R"({"steps":[{"method":"GET","path":"x","accept":[200]}]})";
  EXPECT_EQ(errOf(blob->Get(ctx, "", "x")), "webdav get /dav/x: 404 Not Found");
  BytesReader body("abc");
  auto tag = blob->Put(ctx, "", "x", body, 3, {});
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(*tag, "v2");
  BytesReader again("abc");
  auto stale = blob->Put(ctx, "", "x", again, 3, {"old", ""});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrSyncConflict));
}

// A GET's body reaches the caller's sink piece by piece as it arrives, never held whole
// first; the body of a refused status reaches it not at all.
TEST(WebDAVPlugin, GetStreamsIntoTheSink) {
  struct countingSink final : Sink {
    Status Write(std::string_view bytes) override {
      ++writes;
      largest = std::max(largest, bytes.size());
      got.append(bytes);
      return {};
    }
    int writes = 0;
    size_t largest = 0;
    std::string got;
  };
  std::string object(size_t{8} << 20, '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 7 + i / 4096);
  Scripted server([&object](net::ResponseWriter& w, net::Request& r) {
    (void)r.ReadBody(1 << 20);
    if (r.Target.ends_with("/gone")) {
      w.WriteHeader(404);
      (void)w.Write("no such object");
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(object);
  });
  FakePlugin plugin{[](const json::Value& in) {
                      return plan({step("GET", "dir/" + in.Get("key")->AsString(), "{}", "[200]")});
                    },
                    {}};
  auto blob = open(plugin, server, "dir");
  countingSink sink;
  ASSERT_TRUE(blob->GetTo(base::Context::Background(), "", "big", sink));
  EXPECT_TRUE(sink.got == object) << sink.got.size();
  EXPECT_GT(sink.writes, 1);
  EXPECT_LT(sink.largest, object.size());

  countingSink none;
  EXPECT_EQ(errOf(blob->GetTo(base::Context::Background(), "", "gone", none)), "sync object not found");
  EXPECT_EQ(none.writes, 0);
}

// A PROPFIND answer of the folder "dir" (its own entry first) with entries made by each.
std::string multistatus(const std::vector<std::string>& entries, std::string_view self = "/dav/dir/") {
  std::string s = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"><!-- listing -->)";
  s += "<D:response><D:href>" + std::string(self) +
       "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat>"
       "</D:response>\n";
  for (const std::string& e : entries) s += e;
  return s + "</D:multistatus>";
}
std::string fileEntry(std::string_view href, size_t pad = 0) {
  return "<D:response><D:href>" + std::string(href) + "</D:href><D:propstat><D:prop><D:getetag>\"e\"</D:getetag>" +
         "<x:note xmlns:x=\"urn:pad\" x:kind=\"a&amp;b\">" + std::string(pad, 'p') +
         "</x:note></D:prop></D:propstat></D:response>";
}

// A PUT answered without an entity tag: the tag is read from the listing of the object
// itself, at its URL without a closing "/"; an answer that names none leaves it unknown
// and the put stands.
TEST(WebDAVPlugin, PutWithoutATagListsTheStoredObject) {
  struct Case {
    std::string name;
    bool put_tag;
    int propfind_status;
    std::string want_tag;
    std::vector<std::string> want_seen;
  };
  const std::string put = "PUT /dav/dir/sub/x ";
  const std::string propfind = "PROPFIND /dav/dir/sub/x 1";
  const std::vector<Case> cases = {
      {"the PUT names its tag", true, 207, "v2", {put}},
      {"the listing names it", false, 207, "e", {put, propfind}},
      {"the listing fails", false, 404, "", {put, propfind}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted server([&c](net::ResponseWriter& w, net::Request& r) {
      (void)r.ReadBody(1 << 20);
      if (r.Method == "PUT") {
        if (c.put_tag) w.Headers().Set("ETag", "\"v2\"");
        w.WriteHeader(201);
        return;
      }
      w.WriteHeader(c.propfind_status);
      if (c.propfind_status == 207) {
        (void)w.Write(R"(<D:multistatus xmlns:D="DAV:">)" + fileEntry("/dav/dir/sub/x") + "</D:multistatus>");
      }
    });
    // The plugin's list step asks for a folder's URL, as it does for a listing.
    FakePlugin plugin{[](const json::Value& in) {
                        const std::string path = "dir/" + in.Get("key")->AsString();
                        if (in.Get("operation")->AsString() == "put") return plan({step("PUT", path)});
                        return std::string(R"({"steps":[{"method":"PROPFIND","path":")") + path +
                               R"(","directory":true,"headers":{"Depth":"1"},"accept":[207]}]})";
                      },
                      {}};
    auto blob = open(plugin, server, "dir");
    BytesReader body("abc");
    auto tag = blob->Put(base::Context::Background(), "", "sub/x", body, 3, {});
    ASSERT_TRUE(tag) << tag.error().Message();
    EXPECT_EQ(*tag, c.want_tag);
    EXPECT_EQ(server.Seen(), c.want_seen);
  }
}

FakePlugin lister() {
  return FakePlugin{[](const json::Value& in) {
                      const std::string key = in.Get("key")->AsString();
                      const std::string path = key.empty() ? "dir" : "dir/" + key;
                      return plan({step("PROPFIND", path, R"({"Depth":"1"})", "[207]")});
                    },
                    {}};
}

TEST(WebDAVPlugin, ListingBatchesStayUnderTheLimit) {
  std::vector<std::string> entries;
  for (int i = 0; i < 300; ++i) entries.push_back(fileEntry("/dav/dir/f" + std::to_string(i), 900));
  Scripted server(answer(207, multistatus(entries)));
  FakePlugin plugin = lister();
  auto blob = open(plugin, server, "dir");
  auto got = blob->List(base::Context::Background(), "", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 300u);
  EXPECT_EQ(got->front().Key, "f0");
  EXPECT_EQ(got->front().ETag, "e");
  ASSERT_GE(plugin.batches.size(), 2u);
  for (const std::string& b : plugin.batches) {
    EXPECT_LE(b.size(), kWebDAVBatchLimit);
    EXPECT_TRUE(b.starts_with(R"(<multistatus xmlns="DAV:">)"));
    EXPECT_TRUE(b.ends_with("</multistatus>"));
    // Every entry comes back whole, its foreign elements and attributes in their own
    // namespaces.
    EXPECT_NE(b.find(R"(<note xmlns="urn:pad" xmlns:a0="urn:pad" a0:kind="a&amp;b">)"), std::string::npos);
  }
}

TEST(WebDAVPlugin, MalformedListings) {
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"one entry over the limit", multistatus({fileEntry("/dav/dir/big", kWebDAVBatchLimit)}),
       "one WebDAV folder entry exceeds the Sync limit"},
      {"an end tag after the document", multistatus({}) + "</D:multistatus>",
       "WebDAV folder response has an unexpected XML end"},
      {"an end tag alone", "</multistatus>", "WebDAV folder response has an unexpected XML end"},
      {"a cut answer", multistatus({fileEntry("/dav/dir/a")}).substr(0, 300),
       "WebDAV folder response ended inside an XML element"},
      {"a mismatched tag", R"(<D:multistatus xmlns:D="DAV:"><D:response></D:href>)",
       "mismatched tag at line 1, column 45"},
      {"an href on another host", multistatus({fileEntry("http://other.test/dav/dir/a")}),
       "webdav: href host escapes base"},
      {"an href with a doubled slash", multistatus({fileEntry("/dav//dir/a")}), "webdav: href path escapes base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted server(answer(207, c.body));
    FakePlugin plugin = lister();
    auto blob = open(plugin, server, "dir");
    EXPECT_EQ(errOf(blob->List(base::Context::Background(), "", "")), c.want);
  }
}

// 10001 folders (the listed one and 10000 below it) list; one more is over the limit.
TEST(WebDAVPlugin, FolderTreeLimit) {
  for (const int children : {10000, 10001}) {
    SCOPED_TRACE(children);
    Scripted server([children](net::ResponseWriter& w, net::Request& r) {
      (void)r.ReadBody(1 << 20);
      w.WriteHeader(207);
      if (r.Target == "/dav/dir" || r.Target == "/dav/dir/") {
        std::string body = multistatus({});
        std::string kids;
        for (int i = 0; i < children; ++i) {
          kids += "<D:response><D:href>/dav/dir/d" + std::to_string(i) +
                  "/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                  "</D:propstat></D:response>";
        }
        body.insert(body.size() - std::string_view("</D:multistatus>").size(), kids);
        (void)w.Write(body);
      } else {
        (void)w.Write(multistatus({}, r.Target));
      }
    });
    FakePlugin plugin = lister();
    auto blob = open(plugin, server, "dir");
    auto got = blob->List(base::Context::Background(), "", "");
    if (children == 10000) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      EXPECT_EQ(errOf(got), "WebDAV folder tree exceeds the Sync limit");
    }
  }
}

}  // namespace
}  // namespace zar::remotes::davplan_test
