// project.files.read-selected and project.files.find over an engine opened on a real
// temporary project: the host's content and search readers are the engine's own reads,
// set the way the engine's plugin room sets them. Requests go through the dispatcher,
// so the grant of the calling release is part of every call.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"
#include "app/search/project_search.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "files/index/content.h"
#include "files/index/record.h"
#include "files/query/listing.h"
#include "files/scan/scanner.h"
#include "plugins/host/host.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/inputs.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/dispatcher.h"
#include "../support/context.h"
#include "../support/tempdir.h"
#include "host_fixtures.h"

namespace zar::plugins::hostapi {
namespace files_test {
namespace {

using hosttest::Entry;
using hosttest::FakeDigest;
using runtime::HostCallAnswer;
using zar::testing::Bg;
using zar::testing::TempDir;

constexpr std::string_view kPlugin = "demo.files";
constexpr int64_t kMiB = 1 << 20;

json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class engineContent : public ContentReader {
 public:
  explicit engineContent(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  Result<files::Content> Content(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override {
    return e_->Reads().Content(ctx, path, offset, length);
  }

 private:
  std::shared_ptr<app::Engine> e_;
};

class engineSearch : public FileSearchReader {
 public:
  explicit engineSearch(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  Result<files::Listing> Search(const base::Context& ctx, std::string_view query,
                                const files::BrowseOpts& opts) override {
    std::vector<std::string> volumes;
    if (!opts.Volume.empty()) volumes.push_back(opts.Volume);
    return e_->Search().SearchModeOpts(ctx, query, "words", "", volumes, opts);
  }

 private:
  std::shared_ptr<app::Engine> e_;
};

// A project with a home volume and a "docs" volume, scanned, and a host whose release A
// of demo.files may read .txt and .mp4 files and search.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::Join(tmp_.Path(), "proj");
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")).has_value());
    std::string docs = base::Join(tmp_.Path(), "docs");
    ASSERT_TRUE(base::MkdirAll(docs).has_value());
    config::Volume v;
    v.ID = "docs";
    v.Path = docs;
    ASSERT_TRUE(config::AppendVolume(root_, v).has_value());
    write("a.txt", "alpha bytes");
    write("b.txt", "bravo");
    write("c.txt", "charlie");
    write("notes/zebra-report.txt", "zebra figures");
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(docs, "zebra.txt"), "more zebra").has_value());

    RegistryPlugin p = Entry(std::string(kPlugin), FakeDigest('a'), FakeDigest('b'));
    RegistryGrant read{"project.files.read-selected", {}};
    read.Scope["extensions"] = json::Value::MakeArray({json::Value(".TXT"), json::Value(".mp4")});
    p.Grants = RegistryGrants{FakeDigest('a'), "", {read, {"project.files.find", {}}}};
    RegistryFile reg = EmptyRegistry();
    reg.Plugins = {p};
    ASSERT_TRUE(saveRegistry(root_, reg).has_value());
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close().has_value());
    }
  }
  void write(const std::string& rel, std::string_view data) {
    std::string abs = base::Join(root_, rel);
    ASSERT_TRUE(base::MkdirAll(base::Dir(abs)).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(abs, data).has_value());
  }
  // Opens and scans the engine and loads the host with the engine's readers.
  Host& open() {
    auto e = app::Engine::Open(root_);
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    engine_ = *e;
    for (std::string_view vol : {"home", "docs"}) {
      auto [totals, st] = engine_->Index().ScanVolumeWithOptions(Bg(), vol);
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
    auto h = Host::Load(root_);
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    host_ = *h;
    host_->SetContentReader(std::make_shared<engineContent>(engine_));
    host_->SetFileSearchReader(std::make_shared<engineSearch>(engine_));
    return *host_;
  }
  Result<HostCallAnswer> call(const base::Context& ctx, std::string_view capability, std::string_view operation,
                              std::string_view input, std::string_view call_id = "CALL-1") {
    std::string req = R"({"schema":"zar.plugin.host.request/v1","callId":")" + std::string(call_id) +
                      R"(","capability":")" + std::string(capability) + R"(","operation":")" +
                      std::string(operation) + R"(")" + (input.empty() ? "" : R"(,"input":)" + std::string(input)) +
                      "}";
    return runtime::handlePluginHostCall(host_.get(), ctx, kPlugin, FakeDigest('a'), req);
  }
  // The selection of the action input {"path":"@home/a.txt","paths":["a.txt",5,"@home/b.txt"]}.
  base::Context selected() {
    return withHostReadSelection(
        runtime::withInvokeHostCallBudget(Bg()), "CALL-1",
        hostReadSelectionPathsFromActionInput(R"({"path":"@home/a.txt","paths":["a.txt",5,"@home/b.txt"]})"));
  }

  TempDir tmp_{"zar-hostapi-"};
  std::string root_;
  std::shared_ptr<app::Engine> engine_;
  std::shared_ptr<Host> host_;
};

struct Problem {
  std::string code, title, detail;
};

Problem problemOf(const Result<HostCallAnswer>& a) {
  EXPECT_TRUE(a) << a.error().Message();
  if (!a) return {};
  EXPECT_TRUE(a->Problem) << a->Body.substr(0, 400);
  json::Value d = parsed(a->Body);
  auto text = [&](std::string_view k) { return d.Get(k) ? d.Get(k)->AsString() : std::string("<none>"); };
  return {text("code"), text("title"), text("detail")};
}

// A read's output and the bytes of its one payload.
struct Read {
  json::Value output;
  json::Value blob;
  std::string bytes;
};

Read readOf(const Result<HostCallAnswer>& a) {
  Read r;
  EXPECT_TRUE(a) << a.error().Message();
  if (!a) return r;
  EXPECT_FALSE(a->Problem) << a->Body.substr(0, 400);
  json::Value d = parsed(a->Body);
  if (const json::Value* o = d.Get("output")) r.output = *o;
  if (const json::Value* b = d.Get("blobs"); b && b->Size() == 1) r.blob = (*b)[0];
  const json::Value* payloads = d.Get("_zar_host_blob_payloads");
  const json::Value* one = payloads ? payloads->Get("1") : nullptr;
  EXPECT_TRUE(one) << "no payload 1";
  if (one) r.bytes = base::Base64Decode(one->AsString()).value_or("<bad base64>");
  return r;
}

int64_t num(const json::Value& v, std::string_view k) {
  const json::Value* m = v.Get(k);
  return m && m->AsInt64() ? *m->AsInt64() : -1;
}
bool flag(const json::Value& v, std::string_view k) {
  const json::Value* m = v.Get(k);
  return m && m->IsBool() && m->AsBool();
}

TEST(HostReadSelection, BindsCanonicalPathsToOneCallID) {
  auto paths = hostReadSelectionPathsFromActionInput(R"({"path":"@home/a.txt","paths":["a.txt",5,"@home/b.txt"]})");
  EXPECT_EQ(paths, (std::vector<std::string>{"@home/a.txt", "a.txt", "@home/b.txt"}));
  EXPECT_TRUE(hostReadSelectionPathsFromActionInput("[1]").empty());
  EXPECT_EQ(hostReadSelectionPathsFromActionInput(R"({"path":""})"), std::vector<std::string>{""});

  base::Context ctx = withHostReadSelection(Bg(), " X ", {"a.txt", " @home/b.txt ", "", "@home", "../up.txt"});
  struct Case {
    std::string call_id, path;
    bool allowed;
  } cases[] = {{"X", "@home/a.txt", true},   {" X ", "a.txt", true},    {"X", "@home/b.txt", true},
               {"x", "@home/a.txt", false},  {"Y", "@home/a.txt", false}, {"X", "@home/c.txt", false},
               {"X", "@home", false},        {"X", "", false},          {"X", "../up.txt", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(hostReadSelectionAllows(ctx, c.call_id, c.path), c.allowed) << c.call_id << " " << c.path;
  }
  // An inner binding hides the outer one; no binding or an empty call id allows nothing.
  base::Context inner = withHostReadSelection(ctx, "Z", {"@home/c.txt"});
  EXPECT_FALSE(hostReadSelectionAllows(inner, "X", "@home/a.txt"));
  EXPECT_TRUE(hostReadSelectionAllows(inner, "Z", "@home/c.txt"));
  EXPECT_FALSE(hostReadSelectionAllows(Bg(), "X", "@home/a.txt"));
  EXPECT_FALSE(hostReadSelectionAllows(withHostReadSelection(Bg(), " ", {"a.txt"}), "", "@home/a.txt"));
}

TEST(HostFileHelpers, ExtensionsScopesAndNumbers) {
  EXPECT_EQ(hostPathExtension("Scan.Final.PDF"), ".pdf");
  EXPECT_EQ(hostPathExtension("notes"), "");
  EXPECT_EQ(hostPathExtension("v1.2/readme"), "");
  EXPECT_EQ(hostPathExtension("v1.2\\readme"), "");

  json::Value pdf = parsed(R"({"extensions":[".PDF",""]})");
  json::Value none = parsed(R"({"other":1})");
  json::Value empty = parsed(R"({"extensions":[]})");
  EXPECT_TRUE(grantExtensionAllowed("", &pdf, ".pdf"));
  EXPECT_FALSE(grantExtensionAllowed("", &pdf, ""));
  EXPECT_FALSE(grantExtensionAllowed("", &pdf, ".txt"));
  const json::Value* open_scopes[] = {nullptr, &none, &empty};
  for (const json::Value* open : open_scopes) {
    EXPECT_TRUE(grantExtensionAllowed("", open, ""));
    EXPECT_TRUE(grantExtensionAllowed("", open, ".bin"));
  }

  json::Value in = parsed(R"({"i":7,"f":7.9,"n":-0.5,"s":"3","b":true,"big":1e30,"neg":-1e30,"z":null})");
  struct IntCase {
    std::string name;
    int64_t want;
  } ints[] = {{"i", 7}, {"f", 7}, {"n", 0}, {"s", 0}, {"b", 0}, {"missing", 0}, {"z", 0},
              {"big", INT64_MAX}, {"neg", INT64_MIN}};
  for (const IntCase& c : ints) EXPECT_EQ(int64Field(&in, c.name), c.want) << c.name;
  EXPECT_EQ(int64Field(nullptr, "i"), 0);

  json::Value page = parsed(R"({"ok":100,"top":1000000,"frac":2.5,"neg":-1,"text":"3","null":null,"over":101})");
  EXPECT_EQ(hashPageNumber(&page, "absent", 25, 100), 25);
  EXPECT_EQ(hashPageNumber(&page, "ok", 25, 100), 100);
  EXPECT_EQ(hashPageNumber(&page, "top", 0, 1000000), 1000000);
  for (std::string_view bad : {"frac", "neg", "text", "null", "over"}) {
    EXPECT_FALSE(hashPageNumber(&page, bad, 25, 100).has_value()) << bad;
  }
}

TEST_F(HostFiles, ReadSelectedRefusesBeforeReading) {
  open();
  base::Context ctx = selected();
  struct Case {
    std::string operation, input, call_id;
    Problem want;
  } cases[] = {
      {"write", R"({"path":"@home/a.txt"})", "CALL-1",
       {"plugin.unsupported", "Host operation not implemented", "project.files.read-selected.write is not supported"}},
      {"read", "", "CALL-1", {"plugin.invalid_input", "Invalid input", "path is required"}},
      {"read", R"({"path":5})", "CALL-1", {"plugin.invalid_input", "Invalid input", "path is required"}},
      {"read", R"({"path":"  "})", "CALL-1", {"plugin.invalid_input", "Invalid input", "path is required"}},
      {"read", R"({"path":"a.txt"})", "CALL-1",
       {"plugin.invalid_input", "Invalid input", "path must be a project zar path"}},
      {"read", R"({"path":"@Home/a.txt"})", "CALL-1",
       {"plugin.invalid_input", "Invalid input", "path must be a project zar path"}},
      {"read", R"({"path":"@home/../up.txt"})", "CALL-1",
       {"plugin.invalid_input", "Invalid input", "path is not a valid project file path"}},
      {"read", R"({"path":"@home/c.md"})", "CALL-1",
       {"plugin.capability_denied", "Capability not granted", "file extension is outside granted scope"}},
      {"read", R"({"path":"@home/c.txt"})", "CALL-1",
       {"plugin.capability_denied", "Capability not granted", "file was not selected for this invocation"}},
      {"read", R"({"path":"@home/a.txt"})", "CALL-2",
       {"plugin.capability_denied", "Capability not granted", "file was not selected for this invocation"}},
      {"read", R"({"path":"@home/a.txt","offset":-1})", "CALL-1",
       {"plugin.invalid_input", "Invalid input", "offset must be non-negative"}},
  };
  for (const Case& c : cases) {
    Problem got = problemOf(call(ctx, "project.files.read-selected", c.operation, c.input, c.call_id));
    EXPECT_EQ(got.code, c.want.code) << c.input;
    EXPECT_EQ(got.title, c.want.title) << c.input;
    EXPECT_EQ(got.detail, c.want.detail) << c.input;
  }
  // An invocation that bound nothing reads nothing.
  EXPECT_EQ(problemOf(call(Bg(), "project.files.read-selected", "read", R"({"path":"@home/a.txt"})")).detail,
            "file was not selected for this invocation");
  // A selected file that went away is "not found".
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "b.txt")).has_value());
  Problem gone = problemOf(call(ctx, "project.files.read-selected", "read", R"({"path":"@home/b.txt"})"));
  EXPECT_EQ(gone.code, "plugin.not_found");
  EXPECT_EQ(gone.title, "Not found");
  EXPECT_EQ(gone.detail, "file not found");
}

TEST_F(HostFiles, ReadSelectedReturnsTheWindowAsABlob) {
  write("big.txt", std::string(3 * kMiB, 'x'));
  write("clip.mp4", std::string(9 * kMiB, 'v'));
  open();
  base::Context ctx = withHostReadSelection(runtime::withInvokeHostCallBudget(Bg()), "CALL-1",
                                            {"@home/a.txt", "@home/big.txt", "@home/clip.mp4"});

  Read a = readOf(call(ctx, "project.files.read-selected", "read", R"({"path":" @home/a.txt ","offset":6})",
                       " CALL-1 "));
  EXPECT_EQ(a.bytes, "bytes");
  EXPECT_EQ(a.output.Get("path")->AsString(), "@home/a.txt");
  EXPECT_EQ(num(a.output, "size"), 11);
  EXPECT_EQ(num(a.output, "offset"), 6);
  EXPECT_FALSE(flag(a.output, "truncated"));
  EXPECT_EQ(json::Encode(*a.output.Get("content")).value(), R"({"blob":"content","bytes":5,"truncated":false})");
  EXPECT_EQ(json::Encode(a.blob).value(),
            R"({"bytes":5,"handle":"1","mediaType":"application/octet-stream","name":"content"})");

  struct Case {
    std::string input;
    size_t bytes;
    bool truncated;
  } windows[] = {
      {R"({"path":"@home/big.txt"})", 262144, true},
      {R"({"path":"@home/big.txt","length":0})", 262144, true},
      {R"({"path":"@home/big.txt","length":-4})", 262144, true},
      {R"({"path":"@home/big.txt","length":100000000})", size_t(2 * kMiB), true},
      {R"({"path":"@home/big.txt","offset":3145000,"length":100000000})", 3 * kMiB - 3145000, false},
      {R"({"path":"@home/clip.mp4","length":100000000})", size_t(8 * kMiB), true},
  };
  for (const Case& c : windows) {
    Read r = readOf(call(ctx, "project.files.read-selected", "read", c.input));
    EXPECT_EQ(r.bytes.size(), c.bytes) << c.input;
    EXPECT_EQ(num(*r.output.Get("content"), "bytes"), static_cast<int64_t>(c.bytes)) << c.input;
    EXPECT_EQ(flag(r.output, "truncated"), c.truncated) << c.input;
  }

  // Past the end: the offset used is the size, and zero bytes still travel as a payload.
  Read past = readOf(call(ctx, "project.files.read-selected", "read", R"({"path":"@home/a.txt","offset":500})"));
  EXPECT_EQ(past.bytes, "");
  EXPECT_EQ(num(past.output, "offset"), 11);
  EXPECT_FALSE(flag(past.output, "truncated"));
  EXPECT_EQ(num(past.blob, "bytes"), 0);
}

TEST_F(HostFiles, ReadWithoutAContentReaderStaysInTheHomeVolume) {
  Host& host = open();
  host.SetContentReader(nullptr);
  auto home = hostContentWindow(&host, Bg(), "@home/a.txt", 0, 5);
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->Data, "alpha");
  for (std::string_view other : {"@docs/zebra.txt", "@/x", "@home/../../etc/passwd"}) {
    auto r = hostContentWindow(&host, Bg(), other, 0, 5);
    ASSERT_FALSE(r) << other;
    EXPECT_TRUE(r.error().Is(files::ErrNotFound) || r.error().Is(files::ErrPathEscapes)) << r.error().Message();
  }
  EXPECT_TRUE(hostContentWindow(nullptr, Bg(), "@home/a.txt", 0, 5).error().Is(files::ErrNotFound));
}

TEST_F(HostFiles, FindChecksItsInputThenSearchesTheIndex) {
  open();
  std::string long_q(257, 'q');
  struct Case {
    std::string operation, input;
    Problem want;
  } cases[] = {
      {"list", R"({"q":"x"})", {"plugin.unsupported", "Unsupported file operation", "list"}},
      {"search", "", {"plugin.invalid_input", "Invalid file query", "input is required"}},
      {"search", "[]", {"plugin.invalid_input", "Invalid file query", "input is required"}},
      {"search", R"({"q":"x","sort":"name"})", {"plugin.invalid_input", "Invalid file query", "unknown field: sort"}},
      {"search", R"({"q":""})", {"plugin.invalid_input", "Invalid file query", "q must contain 1 to 256 characters"}},
      {"search", R"({"q":" x"})", {"plugin.invalid_input", "Invalid file query", "q must contain 1 to 256 characters"}},
      {"search", R"({"q":5})", {"plugin.invalid_input", "Invalid file query", "q must contain 1 to 256 characters"}},
      {"search", R"({"q":")" + long_q + R"("})",
       {"plugin.invalid_input", "Invalid file query", "q must contain 1 to 256 characters"}},
      {"search", R"({"q":"x","volume":"Docs"})",
       {"plugin.invalid_input", "Invalid volume", "volume must be a project volume ID"}},
      {"search", R"({"q":"x","offset":2.5})",
       {"plugin.invalid_input", "Invalid offset", "offset must be an integer from 0 to 1000000"}},
      {"search", R"({"q":"x","offset":"3"})",
       {"plugin.invalid_input", "Invalid offset", "offset must be an integer from 0 to 1000000"}},
      {"search", R"({"q":"x","limit":0})",
       {"plugin.invalid_input", "Invalid limit", "limit must be an integer from 1 to 100"}},
      {"search", R"({"q":"x","limit":101})",
       {"plugin.invalid_input", "Invalid limit", "limit must be an integer from 1 to 100"}},
  };
  for (const Case& c : cases) {
    Problem got = problemOf(call(Bg(), "project.files.find", c.operation, c.input));
    EXPECT_EQ(got.code, c.want.code) << c.input;
    EXPECT_EQ(got.title, c.want.title) << c.input;
    EXPECT_EQ(got.detail, c.want.detail) << c.input;
  }

  auto found = [&](std::string_view input) {
    auto a = call(Bg(), "project.files.find", "search", input);
    EXPECT_TRUE(a && !a->Problem) << (a ? a->Body : a.error().Message());
    return a ? parsed(a->Body).Get("output") ? *parsed(a->Body).Get("output") : json::Value() : json::Value();
  };
  json::Value all = found(R"({"q":"zebra"})");
  EXPECT_EQ(num(all, "total"), 2) << json::Encode(all).value();
  EXPECT_EQ(num(all, "offset"), 0);
  json::Value seven = found(R"({"q":"zebra","volume":7})");  // not a text: every volume
  EXPECT_EQ(num(seven, "total"), 2);
  json::Value docs = found(R"({"q":"zebra","volume":"docs"})");
  ASSERT_EQ(docs.Get("files")->Size(), 1u) << json::Encode(docs).value();
  EXPECT_EQ(json::Encode((*docs.Get("files"))[0]).value(),
            R"({"extension":".txt","kind":"text","name":"zebra.txt","path":"@docs/zebra.txt","size":10})");
  json::Value edge = found(R"({"q":"x","limit":100,"offset":1000000})");
  EXPECT_EQ(num(edge, "offset"), 1000000);
  EXPECT_EQ(edge.Get("files")->Size(), 0u);

  host_->SetFileSearchReader(nullptr);
  Problem off = problemOf(call(Bg(), "project.files.find", "search", R"({"q":"x"})"));
  EXPECT_EQ(off.title, "File index unavailable");
  EXPECT_EQ(off.detail, "the file search reader is not connected");
}

}  // namespace
}  // namespace files_test
}  // namespace zar::plugins::hostapi
