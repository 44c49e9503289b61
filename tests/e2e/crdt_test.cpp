// Notes edited through the CRDT engine: the /api/v1/crdt/ routes of a real `zar serve`
// and the `zar crdt` command, each on a temporary project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/json.h"
#include "served.h"

namespace zar::e2e {
namespace {

namespace t = zar::testing;
namespace fs = std::filesystem;

const std::string kCrdtNote =
    R"({"title":"Plan","body":"The quick brwn fox.","n":9007199254740993,"deep":{"b":[1,{"x":"<"}],"a":true}})";

// The version tag of the file at path as the content API writes it.
std::string crdtVersionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(ns) + "-" + std::to_string(st.st_size);
}

std::string crdtMember(const std::string& json, const std::string& key) {
  auto v = json::Parse(json);
  if (!v || !v->Get(key)) return "<none>";
  const json::Value* m = v->Get(key);
  if (m->IsString()) return m->AsString();
  if (m->IsBool()) return m->AsBool() ? "true" : "false";
  return "<other>";
}

class CrdtAPI : public ServedProject {
 protected:
  void SetUp() override {
    ServedProject::SetUp();
    fs::create_directories(dir_ / "notes");
    t::WriteFile(dir_ / "notes/a.note", kCrdtNote);
    t::WriteFile(dir_ / "notes/b.note", R"({"title":"B","body":"world"})");
    t::WriteFile(dir_ / "plain.txt", "text");
  }
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const Headers& h = {}) {
    return Http(port_, method, target, h, body);
  }
  void ServeReadOnly() {
    ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    Ran up = RunIn(dir_, {"serve", "-d", "--read-only", "--port", std::to_string(port_)});
    ASSERT_EQ(up.code, 0) << up.err;
  }
};

TEST_F(CrdtAPI, OpenImportCommitAndVersionChecks) {
  Serve();
  Reply first = Post("/api/v1/crdt/notes/open/notes/a.note", "");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(crdtMember(first.body, "created"), "true");
  EXPECT_EQ(crdtMember(first.body, "path"), "notes/a.note");
  EXPECT_EQ(crdtMember(first.body, "body"), "The quick brwn fox.");
  EXPECT_TRUE(fs::exists(dir_ / ".zevarizov/crdt/notes/a.note.am"));
  Reply second = Post("/api/v1/crdt/notes/open/notes/a.note", "");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body.find("\"created\""), std::string::npos) << second.body;
  EXPECT_EQ(second.body.find("\"imported\""), std::string::npos) << second.body;

  // Edited outside the CRDT path: every open imports until a commit.
  ::usleep(20000);
  t::WriteFile(dir_ / "notes/a.note", R"({"title":"Plan <1>","body":"The quick brwn fox.","n":9007199254740993})");
  for (int i = 0; i < 2; ++i) {
    Reply open = Post("/api/v1/crdt/notes/open/notes/a.note", "");
    ASSERT_EQ(open.status, 200);
    EXPECT_EQ(crdtMember(open.body, "imported"), "true") << open.body;
    EXPECT_EQ(crdtMember(open.body, "title"), "Plan <1>");
  }

  Reply bad_tag = Post("/api/v1/crdt/notes/commit/notes/a.note", "", {{"If-Match", "abc"}});
  EXPECT_EQ(bad_tag.status, 400);
  EXPECT_EQ(bad_tag.body, "unusable If-Match\n");
  Reply stale = Post("/api/v1/crdt/notes/commit/notes/a.note", "", {{"If-Match", "\"1-2\""}});
  EXPECT_EQ(stale.status, 409) << stale.body;
  std::string before = t::ReadFile(dir_ / "notes/a.note");

  Reply commit = Post("/api/v1/crdt/notes/commit/notes/a.note", "",
                      {{"If-Match", "W/\"" + crdtVersionOf(dir_ / "notes/a.note") + "\""}});
  ASSERT_EQ(commit.status, 200) << commit.body;
  auto rec = json::Parse(commit.body);
  ASSERT_TRUE(rec);
  EXPECT_EQ(commit.Header("etag"), rec->Get("version")->AsString());
  EXPECT_EQ(commit.Header("etag"), "\"" + crdtVersionOf(dir_ / "notes/a.note") + "\"");
  EXPECT_EQ(rec->Get("path")->AsString(), "@home/notes/a.note");
  ASSERT_NE(rec->Get("previous"), nullptr);
  EXPECT_EQ(rec->Get("previous")->Get("reason")->AsString(), "superseded");
  EXPECT_EQ(t::ReadFile(dir_ / "notes/a.note"),
            "{\n  \"body\": \"The quick brwn fox.\",\n  \"n\": 9007199254740993,\n"
            "  \"title\": \"Plan \\u003c1\\u003e\"\n}\n");
  // The replaced bytes are the trash version.
  Reply kept = Get("/api/v1/fs/trash/" + rec->Get("previous")->Get("id")->AsString() + "/content");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, before);

  Reply after = Post("/api/v1/crdt/notes/open/notes/a.note", "");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body.find("\"imported\""), std::string::npos) << after.body;
}

TEST_F(CrdtAPI, SpliceTitleAndRefusals) {
  Serve();
  Reply splice = Post("/api/v1/crdt/notes/splice/notes/b.note", R"({"index":0,"del":0,"insert":"Hello "})");
  ASSERT_EQ(splice.status, 200) << splice.body;
  EXPECT_EQ(crdtMember(splice.body, "body"), "Hello world");
  EXPECT_TRUE(fs::exists(dir_ / ".zevarizov/crdt/notes/b.note.am"));

  std::string file = t::ReadFile(dir_ / "notes/b.note");
  Reply blank = Send("PUT", "/api/v1/crdt/notes/title/notes/b.note", R"({"title":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "could not read document\n");
  Reply title = Send("PUT", "/api/v1/crdt/notes/title/notes/b.note", R"({"title":" New "})");
  ASSERT_EQ(title.status, 200) << title.body;
  EXPECT_EQ(crdtMember(title.body, "title"), "New");
  EXPECT_EQ(t::ReadFile(dir_ / "notes/b.note"), file);  // only a commit writes the file

  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  } cases[] = {
      {"POST", "/api/v1/crdt/notes/open/plain.txt", "", 400, "not a supported document\n"},
      {"POST", "/api/v1/crdt/notes/splice/plain.txt", R"({"index":0})", 400, "not a supported document\n"},
      {"POST", "/api/v1/crdt/notes/commit/plain.txt", "", 400, "not a supported document\n"},
      {"POST", "/api/v1/crdt/notes/open/notes/none.note", "", 404, "file not found\n"},
      {"POST", "/api/v1/crdt/notes/commit/notes/none.note", "", 404, "file not found\n"},
      {"POST", "/api/v1/crdt/notes/splice/notes/b.note", "{", 400, ""},
  };
  for (const Case& c : cases) {
    Reply got = Send(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.target << ": " << got.body;
    if (!c.text.empty()) {
      EXPECT_EQ(got.body, c.text) << c.target;
    }
  }
  Reply big = Send("POST", "/api/v1/crdt/notes/splice/notes/b.note", "",
                   {{"Content-Length", std::to_string(1048577)}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");
  EXPECT_FALSE(fs::exists(dir_ / ".zevarizov/crdt/plain.txt.am"));
  EXPECT_FALSE(fs::exists(dir_ / ".zevarizov/crdt/notes/none.note.am"));
}

TEST_F(CrdtAPI, MergesKeepBothSides) {
  Serve();
  auto body = [](const std::string& right) {
    return R"({"ancestor":{"title":"M","body":"The quick brwn fox."},)"
           R"("left":{"title":"M","body":"The quick brwn fox. It jumps."},"right":)" +
           right + "}";
  };
  Reply merged = Post("/api/v1/crdt/merge", body(R"({"title":"M","body":"The quick brown fox."})"));
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.Header("content-type"), "application/json");
  EXPECT_EQ(crdtMember(merged.body, "body"), "The quick brown fox. It jumps.");

  Reply str = Post("/api/v1/crdt/merge",
                   R"({"ancestor":{"title":"M","body":""},"left":"{\"title\":\"M\"}","right":{"title":"M"}})");
  EXPECT_EQ(str.status, 400);
  EXPECT_EQ(str.body, "could not read document\n");

  auto a = std::async(std::launch::async,
                      [&] { return Post("/api/v1/crdt/merge", body(R"({"title":"M","body":"A quick brwn fox."})")); });
  auto b = std::async(std::launch::async,
                      [&] { return Post("/api/v1/crdt/merge", body(R"({"title":"M","body":"The slow brwn fox."})")); });
  Reply ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  EXPECT_EQ(crdtMember(ra.body, "body"), "A quick brwn fox. It jumps.");
  EXPECT_EQ(crdtMember(rb.body, "body"), "The slow brwn fox. It jumps.");
}

TEST_F(CrdtAPI, ReadOnlyServerOpensAndMergesOnly) {
  ServeReadOnly();
  Reply open = Post("/api/v1/crdt/notes/open/notes/a.note", "");
  EXPECT_EQ(open.status, 200) << open.body;
  Reply merge = Post("/api/v1/crdt/merge", R"({"ancestor":{"title":"M"},"left":{"title":"M"},"right":{"title":"M"}})");
  EXPECT_EQ(merge.status, 200) << merge.body;
  std::string file = t::ReadFile(dir_ / "notes/a.note");
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/crdt/notes/splice/notes/a.note", R"({"index":0,"insert":"x"})"},
           {"PUT", "/api/v1/crdt/notes/title/notes/a.note", R"({"title":"x"})"},
           {"POST", "/api/v1/crdt/notes/commit/notes/a.note", ""},
       }) {
    Reply got = Send(method, target, body);
    EXPECT_EQ(got.status, 403) << target;
    EXPECT_EQ(got.body, "server is read-only\n") << target;
  }
  EXPECT_EQ(t::ReadFile(dir_ / "notes/a.note"), file);
}

// ---- the command ----

struct CrdtRan {
  int code = -1;
  std::string out, err;
};

class CrdtCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
    ASSERT_EQ(Run({"init"}).code, 0);
    // The first open brings in the program's included plugin set and says so; the
    // checks read what the commands after it print.
    ASSERT_EQ(Run({"info"}).code, 0);
    fs::create_directories(dir_ / "notes");
    t::WriteFile(dir_ / "notes/a.note", R"({"title":"T","body":"body","n":123456789012345678901234567890})");
    t::WriteFile(dir_ / "plain.txt", "text");
  }
  CrdtRan Run(std::vector<std::string> args, const t::TempDir* in = nullptr) {
    std::vector<std::string> argv = {kServedZar};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions opts{argv,
                                {"PATH=/usr/bin:/bin"},
                                (in ? *in : dir_).Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(io_ / "out.txt"),
                                platform::Stdio::File(io_ / "err.txt")};
    CrdtRan r;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return r;
    auto st = child->Wait();
    r.code = st && st->exited ? st->code : -1;
    r.out = t::ReadFile(io_ / "out.txt");
    r.err = t::ReadFile(io_ / "err.txt");
    fs::remove(io_ / "out.txt");
    fs::remove(io_ / "err.txt");
    return r;
  }
  t::TempDir dir_{"zar-crdt-cmd-"};
  t::TempDir io_{"zar-crdt-io-"};
};

TEST_F(CrdtCommand, WordsOutputAndExitCodes) {
  const std::string usage =
      "zar: usage: zar crdt merge ANCESTOR LEFT RIGHT\n"
      "       zar crdt open PATH\n"
      "       zar crdt splice PATH --at N [--del N] --text STR\n"
      "       zar crdt commit PATH\n";
  const std::string splice_usage = "zar: usage: zar crdt splice PATH --at N [--del N] --text STR\n";
  t::WriteFile(io_ / "anc.note", R"({"title":"M","body":"x"})");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {{"crdt", "--json"}, 2, usage},
      {{"crdt", "splice", "notes/a.note", "--text", "x", "--at"}, 2, "zar: --at requires an index\n"},
      {{"crdt", "splice", "notes/a.note", "--at", "-1", "--text", "x"}, 2, "zar: bad --at -1\n"},
      {{"crdt", "splice", "notes/a.note", "--at", "x1"}, 2, "zar: bad --at x1\n"},
      {{"crdt", "splice", "notes/a.note", "--del"}, 2, "zar: --del requires a count\n"},
      {{"crdt", "splice", "notes/a.note", "--at", "0", "--text"}, 2, "zar: --text requires a string\n"},
      {{"crdt", "open", "-x"}, 2, "zar: unknown flag -x\n"},
      {{"crdt", "splice", "notes/a.note", "--text", "x"}, 2, splice_usage},
      {{"crdt", "splice", "notes/a.note", "--at", "0"}, 2, splice_usage},
      {{"crdt", "merge", "a", "b"}, 2, "zar: usage: zar crdt merge ANCESTOR LEFT RIGHT\n"},
      {{"crdt", "open"}, 2, "zar: usage: zar crdt open PATH\n"},
      {{"crdt", "commit", "a", "b"}, 2, "zar: usage: zar crdt commit PATH\n"},
      {{"crdt", "frob\n"}, 2, "zar: unknown crdt command \"frob\\n\"\n"},
      {{"crdt", "open", "plain.txt"}, 1, "zar: not a supported document\n"},
      {{"crdt", "open", "notes/none.note"}, 1, "zar: file not found\n"},
      {{"crdt", "merge", io_ / "anc.note", io_ / "missing.note", io_ / "anc.note"}, 1, "zar: open *"},
      {{"crdt", "merge", io_ / "anc.note", dir_ / "plain.txt", io_ / "anc.note"}, 1,
       "zar: could not read document\n"},
  };
  for (const Case& c : cases) {
    CrdtRan r = Run(c.words);
    std::string shown = c.words.size() > 1 ? c.words[1] : c.words[0];
    EXPECT_EQ(r.code, c.code) << shown << ": " << r.err;
    if (!c.err.empty() && c.err.back() == '*') {
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << shown << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << shown;
    }
  }
  // Without a project, the bare command still prints its usage and exits 2.
  t::TempDir nowhere{"zar-crdt-none-"};
  CrdtRan bare = Run({"crdt"}, &nowhere);
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, usage);
  CrdtRan unknown = Run({"crdt", "frob"}, &nowhere);
  EXPECT_EQ(unknown.code, 1) << unknown.err;
  EXPECT_NE(unknown.err.find("no project found"), std::string::npos) << unknown.err;
}

TEST_F(CrdtCommand, SpliceIsKeptForTheNextCommit) {
  CrdtRan open = Run({"crdt", "open", "notes/a.note"});
  ASSERT_EQ(open.code, 0) << open.err;
  EXPECT_EQ(open.out, "T\nbody\n");

  CrdtRan spliced = Run({"crdt", "splice", "notes/a.note", "--at", "0", "--text", "Hi "});
  ASSERT_EQ(spliced.code, 0) << spliced.err;
  EXPECT_EQ(spliced.out, "T\nHi body\n");
  CrdtRan deleted = Run({"crdt", "splice", "notes/a.note", "--at", "3", "--del", "1", "--text", "", "--json"});
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(crdtMember(deleted.out, "body"), "Hi ody");

  CrdtRan commit = Run({"crdt", "commit", "notes/a.note"});
  ASSERT_EQ(commit.code, 0) << commit.err;
  std::string text = t::ReadFile(dir_ / "notes/a.note");
  EXPECT_EQ(commit.out, "@home/notes/a.note " + std::to_string(text.size()) + "\n");
  EXPECT_EQ(crdtMember(text, "body"), "Hi ody");
  EXPECT_NE(text.find("123456789012345678901234567890"), std::string::npos) << text;

  CrdtRan json = Run({"crdt", "commit", "notes/a.note", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto v = json::Parse(json.out);
  ASSERT_TRUE(v) << json.out;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->Members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Modified", "Path", "Previous", "Size"}));
  EXPECT_EQ(v->Get("Previous")->Get("reason")->AsString(), "superseded");

  // A merge prints the merged note and changes nothing in the project.
  t::WriteFile(io_ / "anc", R"({"title":"M","body":"ab"})");
  t::WriteFile(io_ / "left", R"({"title":"M","body":"abL"})");
  t::WriteFile(io_ / "right", R"({"title":"M","body":"Rab"})");
  CrdtRan merged = Run({"crdt", "merge", io_ / "anc", io_ / "left", io_ / "right"});
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(crdtMember(merged.out, "body"), "RabL");
  EXPECT_EQ(merged.out.back(), '\n');
}

TEST_F(CrdtCommand, FreshEmptyNotesOpenAndSplice) {
  // A new note starts with an empty body; the crash it once caused depended on the
  // heap, so several fresh notes are opened, half of them spliced first.
  for (int i = 0; i < 8; ++i) {
    std::string name = "notes/n" + std::to_string(i) + ".note";
    CrdtRan made = Run({"create", name});
    ASSERT_EQ(made.code, 0) << made.err;
    CrdtRan first = i % 2 == 0 ? Run({"crdt", "open", name})
                               : Run({"crdt", "splice", name, "--at", "0", "--text", "ab"});
    ASSERT_EQ(first.code, 0) << name << ": " << first.err;
    EXPECT_TRUE(fs::exists(dir_.Path(".zevarizov/crdt/" + name + ".am"))) << name;
  }
}

}  // namespace
}  // namespace zar::e2e
