// The file-operation and binary transfer routes through a real `zar serve`: the
// synchronous changes and the trash, a background job polled to its end, binary
// reads, creates and replaces with their versions, the transfer slots, the size
// limit, and upload progress kept per account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "served.h"

namespace zar::e2e {
namespace {

// The first string value of key in a JSON text.
std::string Field(const std::string& json, const std::string& key) {
  std::string needle = "\"" + key + "\":\"";
  size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return json.substr(at, json.find('"', at) - at);
}

class FileAPI : public ServedProject {};

TEST_F(FileAPI, SynchronousChangesAndTheTrash) {
  testing::WriteFile(dir_ / "a.txt", "a");
  std::filesystem::create_directories(dir_ / "dest");
  Serve();

  struct Case {
    std::string route, body;
    int status;
    std::string answer;
  };
  // In order: each step sees the tree the steps before it left.
  const std::vector<Case> cases = {
      {"mkdir", R"({"path":"x/y"})", 200, "{\"path\":\"@home/x/y\"}\n"},
      {"mkdir", R"({"dir":"ignored","path":"x/z/"})", 200, "{\"path\":\"@home/x/z\"}\n"},
      {"mkdir", R"({"dir":"x"})", 400, "name required\n"},
      {"create", R"({"dir":"x","name":"n.txt"})", 200, "{\"path\":\"@home/x/n.txt\"}\n"},
      {"rename", R"({"path":"a.txt","name":""})", 400, "unusable name: empty\n"},
      {"rename", R"({"path":"a.txt","name":"c.txt"})", 200, "{\"path\":\"@home/c.txt\"}\n"},
      {"move", R"({"paths":[],"dest":"dest"})", 400, "paths required\n"},
      {"move", "not json", 400, "invalid json\n"},
      {"move", R"({"paths":["x"],"dest":"x/y"})", 400, "cannot move a folder into itself"},
      {"move", R"({"paths":["c.txt"],"dest":"dest"})", 200, "{\"paths\":[\"@home/dest/c.txt\"]}\n"},
      {"copy", R"({"paths":["dest/c.txt"],"dest":""})", 200, "{\"paths\":[\"@home/c.txt\"]}\n"},
      {"trash", R"({"paths":[]})", 400, "paths required\n"},
      {"restore", R"({"ids":[]})", 400, "ids required\n"},
      {"purge", R"({"all":true})", 400, "ids required\n"},
  };
  for (const Case& c : cases) {
    Reply r = Post("/api/v1/fs/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    EXPECT_TRUE(r.body.starts_with(c.answer)) << c.route << " " << c.body << ": " << r.body;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "x/z"));
  EXPECT_EQ(testing::ReadFile(dir_ / "c.txt"), "a");

  EXPECT_EQ(Get("/api/v1/fs/trash").body, "[]\n");
  Reply file = Post("/api/v1/fs/trash", R"({"paths":["c.txt"]})");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_NE(file.body.find("\"original\":\"@home/c.txt\""), std::string::npos) << file.body;
  std::string file_id = Field(file.body, "id");
  Reply folder = Post("/api/v1/fs/trash", R"({"paths":["x/z"]})");
  ASSERT_EQ(folder.status, 200) << folder.body;
  std::string folder_id = Field(folder.body, "id");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c.txt"));

  Reply all = Get("/api/v1/fs/trash");
  EXPECT_NE(all.body.find(file_id), std::string::npos);
  EXPECT_NE(all.body.find(folder_id), std::string::npos);
  Reply versions = Get("/api/v1/fs/trash?path=c.txt");
  EXPECT_NE(versions.body.find(file_id), std::string::npos);
  EXPECT_EQ(versions.body.find(folder_id), std::string::npos);
  EXPECT_EQ(Get("/api/v1/fs/trash?path=never.txt").body, "[]\n");

  Reply bytes = Get("/api/v1/fs/trash/" + file_id + "/content");
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body, "a");
  EXPECT_EQ(bytes.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(bytes.Header("x-zar-size"), "1");
  EXPECT_EQ(bytes.Header("cache-control"), "private, max-age=3600");
  Reply dir_bytes = Get("/api/v1/fs/trash/" + folder_id + "/content");
  EXPECT_EQ(dir_bytes.status, 400);
  EXPECT_TRUE(dir_bytes.body.starts_with("is a directory")) << dir_bytes.body;
  Reply unknown = Get("/api/v1/fs/trash/0000000000000000/content");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.starts_with("trash item not found")) << unknown.body;

  Reply restored = Post("/api/v1/fs/restore", "{\"ids\":[\"" + file_id + "\"]}");
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_NE(restored.body.find(file_id), std::string::npos);
  EXPECT_EQ(testing::ReadFile(dir_ / "c.txt"), "a");

  // All wins over the ids given, and empties the whole trash.
  Reply purged = Post("/api/v1/fs/purge", R"({"all":true,"ids":["0000000000000000"]})");
  EXPECT_EQ(purged.status, 204) << purged.body;
  EXPECT_EQ(purged.body, "");
  EXPECT_EQ(Get("/api/v1/fs/trash").body, "[]\n");
}

TEST_F(FileAPI, BackgroundCopyIsPolledToItsEndAndDismissed) {
  testing::WriteFile(dir_ / "a.txt", "aaa");
  std::filesystem::create_directories(dir_ / "dest");
  Serve();

  Reply started = Post("/api/v1/fs/operations", R"({"kind":"copy","paths":["a.txt"],"dest":"dest"})");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.Header("content-type"), "application/json");
  std::string id = Field(started.body, "id");
  ASSERT_EQ(id.size(), 16u) << started.body;
  Reply st;
  for (int i = 0; i < 500; ++i) {
    st = Get("/api/v1/fs/operations/" + id);
    if (st.body.find("\"state\":\"running\"") == std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_NE(st.body.find("\"state\":\"complete\""), std::string::npos) << st.body;
  EXPECT_NE(st.body.find("\"outputPaths\":[\"@home/dest/a.txt\"]"), std::string::npos) << st.body;
  EXPECT_EQ(testing::ReadFile(dir_ / "dest/a.txt"), "aaa");
  EXPECT_NE(Get("/api/v1/fs/operations").body.find(id), std::string::npos);

  // Deleting a finished job dismisses it with its last status.
  Reply dismissed = Http(port_, "DELETE", "/api/v1/fs/operations/" + id);
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_NE(dismissed.body.find("\"state\":\"complete\""), std::string::npos) << dismissed.body;
  EXPECT_EQ(Get("/api/v1/fs/operations/" + id).status, 404);
}

TEST_F(FileAPI, BinaryVersionsPreconditionsAndProgress) {
  std::filesystem::create_directories(dir_ / "folder");
  Serve();
  const std::string op = std::string(31, 'a') + "1";

  Reply created = Post("/api/v1/binary/data.bin", std::string("\0\1\2", 3), {{"X-Zar-Binary-Operation", op}});
  ASSERT_EQ(created.status, 201) << created.body;
  std::string version = Field(created.body, "version");
  EXPECT_TRUE(version.starts_with("sha256:")) << created.body;
  EXPECT_EQ(version.size(), 71u);
  EXPECT_EQ(created.Header("x-zar-version"), version);
  EXPECT_NE(created.body.find("\"previous\":{\"id\":\"\""), std::string::npos) << created.body;
  Reply progress = Get("/api/v1/binary-progress/" + op);
  EXPECT_EQ(progress.status, 200);
  EXPECT_EQ(progress.body, "{\"id\":\"" + op + "\",\"phase\":\"complete\",\"received\":3,\"total\":3}\n");
  EXPECT_EQ(progress.Header("cache-control"), "no-store");

  Reply read = Get("/api/v1/binary/data.bin");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, std::string("\0\1\2", 3));
  EXPECT_EQ(read.Header("etag"), "\"" + read.Header("x-zar-version") + "\"");
  EXPECT_EQ(read.Header("x-zar-version"), version);
  EXPECT_EQ(read.Header("cache-control"), "private, no-store");

  Reply replaced = Http(port_, "PUT", "/api/v1/binary/data.bin", {{"If-Match", read.Header("etag")}}, "new");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(testing::ReadFile(dir_ / "data.bin"), "new");
  EXPECT_FALSE(Field(replaced.body, "id").empty()) << replaced.body;  // the kept version

  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"PUT", "data.bin", {{"If-Match", read.Header("etag")}}, 409, "file changed on disk since it was read\n"},
      {"PUT", "data.bin", {}, 428, "binary replacement requires the version from a binary read\n"},
      {"PUT", "data.bin", {{"If-Match", version}}, 428, "binary replacement requires the version from a binary read\n"},
      {"PUT", "data.bin", {{"If-Match", "W/\"" + version + "\""}}, 428,
       "binary replacement requires the version from a binary read\n"},
      {"PUT", "data.bin", {{"If-Match", "\"12-34\""}}, 400, "binary replacement requires a strong binary version\n"},
      {"POST", "data.bin", {{"X-Zar-Binary-Operation", op}}, 409, "binary progress operation is invalid or unavailable\n"},
      {"POST", "data.bin", {{"X-Zar-Binary-Operation", "A" + op.substr(1)}}, 400,
       "binary progress operation is invalid or unavailable\n"},
      {"GET", "folder", {}, 400, "is a directory"},
      {"GET", "missing.bin", {}, 404, "file not found"},
  };
  for (const Case& c : cases) {
    Reply r = Http(port_, c.method, "/api/v1/binary/" + c.target, c.headers, c.method == "GET" ? "" : "x");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.method << " " << c.target << ": " << r.body;
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "data.bin"), "new");

  // A refused create still ends its progress entry.
  const std::string again = std::string(31, 'b') + "2";
  Reply exists = Post("/api/v1/binary/data.bin", "x", {{"X-Zar-Binary-Operation", again}});
  EXPECT_EQ(exists.status, 409);
  EXPECT_TRUE(exists.body.starts_with("destination already exists")) << exists.body;
  Reply failed = Get("/api/v1/binary-progress/" + again);
  EXPECT_NE(failed.body.find("\"phase\":\"error\""), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("\"error\":\"The binary file could not be saved.\""), std::string::npos);
  EXPECT_EQ(Get("/api/v1/binary-progress/" + std::string(32, 'f')).body, "404 page not found\n");
}

TEST_F(FileAPI, ChunkedUploadShowsAnUnknownTotalUntilItEnds) {
  Serve();
  const std::string op(32, 'c');
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, RequestText(port_, "POST", "/api/v1/binary/stream.bin",
                          {{"Transfer-Encoding", "chunked"}, {"X-Zar-Binary-Operation", op}}, "5\r\nhello\r\n"));
  Reply mid;
  for (int i = 0; i < 500; ++i) {
    mid = Get("/api/v1/binary-progress/" + op);
    if (mid.body.find("\"received\":5") != std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_EQ(mid.body, "{\"id\":\"" + op + "\",\"phase\":\"receiving\",\"received\":5,\"total\":-1}\n");
  SendAll(fd, "0\r\n\r\n");
  Reply done = ReadReply(fd);
  EXPECT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(testing::ReadFile(dir_ / "stream.bin"), "hello");
  EXPECT_NE(Get("/api/v1/binary-progress/" + op).body.find("\"phase\":\"complete\",\"received\":5,\"total\":5"),
            std::string::npos);

  // A body cut off mid-upload leaves no file, and the entry says the save failed.
  const std::string gone(32, 'd');
  fd = Connect(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, RequestText(port_, "POST", "/api/v1/binary/gone.bin",
                          {{"Transfer-Encoding", "chunked"}, {"X-Zar-Binary-Operation", gone}}, "5\r\nhello\r\n"));
  for (int i = 0; i < 500 && Get("/api/v1/binary-progress/" + gone).body.find("\"received\":5") == std::string::npos;
       ++i) {
    ::usleep(10000);
  }
  ::close(fd);
  Reply ended;
  for (int i = 0; i < 500; ++i) {
    ended = Get("/api/v1/binary-progress/" + gone);
    if (ended.body.find("\"phase\":\"error\"") != std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_NE(ended.body.find("\"error\":\"The binary file could not be saved.\""), std::string::npos)
      << ended.body;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone.bin"));
}

TEST_F(FileAPI, AThirdTransferWaitsForASlot) {
  // Larger than the loopback buffers, so a reader that does not read keeps its slot.
  testing::WriteFile(dir_ / "big.bin", std::string(48 << 20, 'b'));
  testing::WriteFile(dir_ / "small.bin", "s");
  Serve();

  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, RequestText(port_, "GET", "/api/v1/binary/big.bin", {}, ""));
    char first[16];
    ASSERT_GT(::read(fd, first, sizeof first), 0);  // the answer has begun: the slot is taken
    held.push_back(fd);
  }
  Reply third = Get("/api/v1/binary/small.bin");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "too many binary file transfers are active\n");
  Reply upload = Post("/api/v1/binary/new.bin", "n");
  EXPECT_EQ(upload.status, 429);
  for (int fd : held) ::close(fd);

  Reply freed;
  for (int i = 0; i < 500 && freed.status != 200; ++i) {
    freed = Get("/api/v1/binary/small.bin");
    if (freed.status != 200) ::usleep(10000);
  }
  EXPECT_EQ(freed.status, 200);
}

TEST_F(FileAPI, TheConfiguredLimitBoundsReadsAndUploads) {
  SetConfigValue("binaryTransactions", "maxBytes", "16");
  testing::WriteFile(dir_ / "large.bin", std::string(17, 'l'));
  Serve();

  Reply read = Get("/api/v1/binary/large.bin");
  EXPECT_EQ(read.status, 413);
  EXPECT_EQ(read.body, "file exceeds the configured binary transaction limit\n");
  // A declared length is refused before any handler; a chunked body by its cap.
  Reply declared = Post("/api/v1/binary/a.bin", std::string(17, 'a'));
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "request body too large\n");
  Reply chunked = Post("/api/v1/binary/b.bin", "11\r\n" + std::string(17, 'b') + "\r\n0\r\n\r\n",
                       {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, "file exceeds the configured binary transaction limit\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.bin"));
  EXPECT_EQ(Post("/api/v1/binary/c.bin", std::string(16, 'c')).status, 201);
}

TEST_F(FileAPI, UploadProgressIsVisibleOnlyToItsAccount) {
  testing::WriteFile(dir_ / "pw.txt", "s3cret\n");
  ASSERT_EQ(RunIn(dir_, {"user", "passwd", "admin", "--password-stdin"}, dir_ / "pw.txt").code, 0);
  for (const char* name : {"alice", "bob"}) {
    ASSERT_EQ(RunIn(dir_, {"user", "add", name, "--allow", "read,write", "--password-stdin"}, dir_ / "pw.txt").code,
              0);
  }
  Serve();
  auto login = [&](const std::string& name) {
    Reply r = Post("/api/v1/login", "{\"name\":\"" + name + "\",\"password\":\"s3cret\"}");
    std::string cookie = r.Header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  };
  std::string alice = login("alice"), bob = login("bob");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());

  const std::string op(32, 'e');
  ASSERT_EQ(Post("/api/v1/binary/up.bin", "up", {{"Cookie", alice}, {"X-Zar-Binary-Operation", op}}).status, 201);
  Reply own = Get("/api/v1/binary-progress/" + op, {{"Cookie", alice}});
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("\"phase\":\"complete\""), std::string::npos) << own.body;
  Reply other = Get("/api/v1/binary-progress/" + op, {{"Cookie", bob}});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_EQ(Get("/api/v1/binary-progress/" + op).status, 401);
}

}  // namespace
}  // namespace zar::e2e
