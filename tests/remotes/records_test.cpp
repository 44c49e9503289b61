// Provider names, the binding's path-to-key mapping, content-hash strings, ETags and
// public URLs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "remotes/blob.h"
#include "remotes/contenthash.h"
#include "remotes/records.h"

namespace zar::remotes {
namespace {

TEST(Providers, NormalizeAndRefuse) {
  EXPECT_EQ(NormalizeProvider(" HTTPFolder ").value(), "http-folder");
  EXPECT_EQ(NormalizeProvider("").value(), "s3");
  EXPECT_EQ(NormalizeProvider("SFTP").value(), "sftp");
  auto dav = NormalizeProvider("dav");
  ASSERT_FALSE(dav.has_value());
  EXPECT_TRUE(dav.error().Is(ErrInvalidProvider));
  EXPECT_EQ(dav.error().Message(), "invalid sync provider");

  Remote webdav;
  webdav.Provider = "WebDAV";
  auto opened = OpenAdapter("/tmp", webdav, config::SyncCredential{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrInvalidProvider));
}

struct MapCase {
  std::string kind, path, prefix;
  std::string local;
  std::optional<std::string> key;  // RemoteKey(local)
};

TEST(Bindings, RemoteKeyTable) {
  const std::vector<MapCase> cases = {
      {"folder", "@home/docs", "/site/", "docs/a/b.txt", "site/a/b.txt"},
      {"folder", "@home/docs", "/site/", "docs", std::nullopt},
      {"folder", "@home/docs", "/site/", "docsx/a.txt", std::nullopt},
      {"folder", "docs", "", "docs/a.txt", "a.txt"},
      {"file", "notes/todo.txt", "", "notes/todo.txt", "todo.txt"},
      {"file", "@home/notes/todo.txt", "pub\\", "notes/todo.txt", "pub/todo.txt"},
      {"file", "notes/todo.txt", "", "notes/other.txt", std::nullopt},
      {"link", "docs", "", "docs/a.txt", std::nullopt},
      {"", "notes/todo.txt", "", "notes/todo.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    Binding b{.Kind = c.kind, .Path = c.path, .Prefix = c.prefix};
    EXPECT_EQ(b.RemoteKey(c.local), c.key) << c.kind << " " << c.path << " " << c.local;
    EXPECT_EQ(b.Covers(c.local), c.key.has_value()) << c.kind << " " << c.path << " " << c.local;
  }
}

struct KeyCase {
  std::string kind, path, prefix;
  std::string key;
  std::optional<std::string> local;  // LocalPath(key)
};

TEST(Bindings, LocalPathTable) {
  const std::vector<KeyCase> cases = {
      {"folder", "@home/docs", "/site/", "site/a/b.txt", "docs/a/b.txt"},
      {"folder", "@home/docs", "/site/", "site", std::nullopt},
      {"folder", "@home/docs", "/site/", "other/a.txt", std::nullopt},
      {"folder", "@home/docs", "/site/", "site/a/../b.txt", std::nullopt},
      {"folder", "@home/docs", "/site/", "site//a.txt", std::nullopt},
      {"folder", "@home/docs", "/site/", "site/./a.txt", std::nullopt},
      {"folder", "@home/docs", "/site/", "sitex/a.txt", std::nullopt},
      {"folder", "@home/docs", "/site/", "", std::nullopt},
      {"file", "@home/notes/todo.txt", "", "todo.txt", "notes/todo.txt"},
      {"file", "@home/notes/todo.txt", "", "/todo.txt", "notes/todo.txt"},
      {"file", "@home/notes/todo.txt", "", "x/todo.txt", std::nullopt},
      {"file", "@home/notes/todo.txt", "", "other.txt", std::nullopt},
      {"link", "@home/docs", "", "a.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    Binding b{.Kind = c.kind, .Path = c.path, .Prefix = c.prefix};
    EXPECT_EQ(b.LocalPath(c.key), c.local) << c.kind << " " << c.prefix << " " << c.key;
  }
}

TEST(Bindings, KeysOfPlainPathsMapBack) {
  const std::vector<std::string> names = {"a", "b.txt", "Report 2026.pdf", "x-y_z", "ünï"};
  const std::vector<Binding> bindings = {
      {.Kind = "folder", .Path = "@home/docs", .Prefix = "site"},
      {.Kind = "folder", .Path = "@media/photos/raw", .Prefix = ""},
      {.Kind = "folder", .Path = "docs", .Prefix = "/a/b/"},
  };
  for (const auto& b : bindings) {
    for (const auto& n1 : names) {
      for (const auto& n2 : names) {
        const std::string p = b.RelPath() + "/" + n1 + "/" + n2;
        auto key = b.RemoteKey(p);
        ASSERT_TRUE(key.has_value()) << p;
        EXPECT_EQ(b.LocalPath(*key), p) << *key;
      }
    }
  }
  for (const auto& n : names) {
    Binding file{.Kind = "file", .Path = "@home/notes/" + n, .Prefix = "p"};
    EXPECT_EQ(file.LocalPath(file.RemoteKey("notes/" + n).value()), "notes/" + n);
  }
}

TEST(ContentHashes, ParseFormatAndCompare) {
  const std::string upper = "D41D8CD98F00B204E9800998ECF8427E";
  const std::string lower = "d41d8cd98f00b204e9800998ecf8427e";
  auto h = ParseContentHash(" MD5 : " + upper + " ");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Algorithm, "md5");
  EXPECT_EQ(h->Digits, lower);
  EXPECT_EQ(ParseContentHash(lower).value().Algorithm, "md5");
  EXPECT_EQ(ParseContentHash("sha256:" + std::string(64, 'A')).value().Digits, std::string(64, 'a'));

  const std::vector<std::string> refused = {"",
                                           "   ",
                                           "sha256:" + std::string(63, 'a'),
                                           "sha1:" + std::string(40, 'a'),
                                           std::string(31, 'a'),
                                           std::string(32, 'g'),
                                           "md5:" + std::string(64, 'a')};
  for (const std::string& bad : refused) {
    auto r = ParseContentHash(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidContentHash)) << bad;
  }

  EXPECT_EQ(FormatContentHash("md5", lower), lower);
  EXPECT_EQ(FormatContentHash("", upper), lower);
  EXPECT_EQ(FormatContentHash(" SHA256 ", "AB"), "sha256:ab");
  EXPECT_TRUE(ContentHashEqual(FormatContentHash("md5", lower), "md5:" + upper));
  EXPECT_FALSE(ContentHashEqual(lower, "sha256:" + std::string(64, 'a')));
  EXPECT_FALSE(ContentHashEqual("nonsense", "nonsense"));
}

TEST(ContentHashes, DigestsOfBytesStreamsAndFiles) {
  EXPECT_EQ(hashBytes("abc", "").value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hashBytes("abc", "SHA256").value(), base::Sha256Hex("abc"));
  EXPECT_TRUE(hashBytes("abc", "sha1").error().Is(ErrInvalidContentHash));

  // Several reads and a tail shorter than a block: the stream digest equals the one-shot.
  const std::string big(200000 + 7, 'x');
  BytesReader reader(big);
  EXPECT_EQ(hashSum(reader, "md5").value(), base::Md5Hex(big));

  testing::TempDir dir;
  dir.Write("f.bin", big);
  EXPECT_EQ(hashFile(dir.Path("f.bin"), "sha256").value(), base::Sha256Hex(big));
  EXPECT_FALSE(hashFile(dir.Path("missing"), "md5").has_value());
}

TEST(ETags, NormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"abc\"", "abc"}, {" W/ \"x\" ", "W/x"}, {"abc", "abc"}, {"\"\"a\"\"", "a"}, {"W/x", "W/x"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remoteETag(in), want) << in;
}

TEST(PublicURLs, Join) {
  EXPECT_EQ(JoinPublicURL(" https://cdn.test/ ", "a\\b.txt"), "https://cdn.test/a/b.txt");
  EXPECT_EQ(JoinPublicURL("https://cdn.test//", "/k/"), "https://cdn.test/k");
  EXPECT_EQ(JoinPublicURL("https://cdn.test", ""), "https://cdn.test");
  EXPECT_EQ(JoinPublicURL("", "a.txt"), "");
}

TEST(Records, JsonInFieldOrder) {
  Object o{.ID = "1", .BindingID = "2", .Path = "a", .RemoteKey = "k", .ETag = "e", .Size = 3};
  o.LastPush = base::Time::Date(2026, 3, 1, 9, 15, 2, 500000000);
  EXPECT_EQ(json::Encode(o).value(),
            R"({"id":"1","bindingId":"2","path":"a","remoteKey":"k","etag":"e","size":3,)"
            R"("lastPush":"2026-03-01T09:15:02.5Z"})");
  Remote r{.ID = "r", .AuthMode = "agent"};
  EXPECT_EQ(json::Encode(r).value(),
            R"({"id":"r","name":"","provider":"","endpoint":"","region":"","bucket":"","publicBase":"",)"
            R"("pathStyle":false,"createdAt":"0001-01-01T00:00:00Z","authMode":"agent"})");
  Manifest m;
  ASSERT_TRUE(json::Decode(R"({"protocol":"p","version":1,"revision":"r","files":null})", m).has_value());
  EXPECT_TRUE(m.Files.empty());
}

}  // namespace
}  // namespace zar::remotes
