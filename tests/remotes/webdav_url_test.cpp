// WebDAV addressing: endpoints as stored, request URLs beneath the base URL, and the
// keys of listed hrefs with their confinement to the base and to the remote's root.
#include <gtest/gtest.h>

#include <string>

#include "remotes/webdav/webdav_url.h"

namespace zar::remotes {
namespace {

net::URL parse(std::string_view text) {
  auto u = net::ParseURL(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(net::URL{});
}

std::string failure(const auto& r) { return r ? std::string("ok") : r.error().Message(); }

TEST(WebDAVEndpoint, CanonicalForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {Case{"//h/dav", "https://h/dav"}, Case{" https://u:p@h:8443/dav/?x=1#frag ", "https://h:8443/dav/?x=1"},
                        Case{"HTTP://h", "http://h"}, Case{"http://h/a%20b", "http://h/a%20b"}}) {
    auto got = CanonicalWebDAVEndpoint(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (const char* bad : {"", "   ", "host.test", "host.test/dav", "ftp://h/dav", "https://", "http://h:port"}) {
    EXPECT_EQ(failure(CanonicalWebDAVEndpoint(bad)), "invalid remote endpoint") << bad;
  }
}

TEST(WebDAVRequestURL, JoinsAndEscapesBeneathTheBase) {
  struct Case {
    std::string base;
    std::string path;
    bool dir;
    std::string wantPath;
    std::string wantURL;
  };
  for (const Case& c : {
           Case{"https://h/dav", "a b/c#d.txt", false, "/dav/a b/c#d.txt", "https://h/dav/a%20b/c%23d.txt"},
           Case{"https://h/dav", "x", true, "/dav/x/", "https://h/dav/x/"},
           Case{"https://h/dav/", "/x//y/", true, "/dav/x/y/", "https://h/dav/x/y/"},
           Case{"https://h/dav", "", false, "/dav", "https://h/dav"},
           Case{"https://h", "", false, "/", "https://h/"},
           Case{"https://h", "", true, "/", "https://h/"},
           Case{"https://h/dav?token=1", "f,g;h@$&+:=~", false, "/dav/f,g;h@$&+:=~",
                "https://h/dav/f%2Cg%3Bh@$&+:=~?token=1"},
           Case{"https://h/a%20b", "c", false, "/a b/c", "https://h/a%20b/c"},
       }) {
    const net::URL base = parse(c.base);
    auto got = WebDAVRequestURL(&base, c.path, c.dir);
    ASSERT_TRUE(got) << c.base << " " << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->Path, c.wantPath) << c.base << " " << c.path;
    EXPECT_EQ(got->URL, c.wantURL) << c.base << " " << c.path;
  }
  struct Bad {
    std::string base;
    std::string path;
    std::string error;
  };
  for (const Bad& c : {Bad{"https://h/dav", "a\\b", "webdav: path contains a backslash"},
                       Bad{"https://h/d\\av", "a", "webdav: path contains a backslash"},
                       Bad{"https://h/dav", "a/../b", "webdav: path escapes base"},
                       Bad{"https://h/dav", "./a", "webdav: path escapes base"},
                       Bad{"https://h/dav/../etc", "a", "webdav: path escapes base"},
                       Bad{"https://h/dav", std::string("a\0b", 3), "webdav: path escapes base"}}) {
    const net::URL base = parse(c.base);
    EXPECT_EQ(failure(WebDAVRequestURL(&base, c.path, false)), c.error) << c.base << " " << c.path;
  }
  EXPECT_EQ(failure(WebDAVRequestURL(nullptr, "a", false)), "invalid remote endpoint");
}

TEST(WebDAVHref, KeysBeneathTheRoot) {
  const net::URL base = parse("https://h/dav/");
  struct Case {
    std::string href;
    std::string want;  // the key, or the error
  };
  for (const Case& c : {Case{"/dav/photos/2024/a.jpg", "2024/a.jpg"}, Case{"/dav/photos/", ""},
                        Case{"/dav/photos", ""}, Case{"https://H/dav/photos/a%20b.jpg", "a b.jpg"},
                        Case{"/dav/photos/sub/", "sub"},
                        Case{"/dav/other/x", "webdav: href escapes remote directory"},
                        Case{"/dav/photosx/y", "webdav: href escapes remote directory"},
                        Case{"http://h/dav/photos/a", "webdav: href host escapes base"},
                        Case{"https://h:8443/dav/photos/a", "webdav: href host escapes base"},
                        Case{"https://evil.test/dav/photos/a", "webdav: href host escapes base"},
                        Case{"/dav/photos//a", "webdav: href path escapes base"},
                        Case{"/other/photos/a", "webdav: href path escapes base"},
                        Case{"/davx/photos/a", "webdav: href path escapes base"}}) {
    auto got = WebDAVKeyFromHref(&base, "/photos/", c.href);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.href;
  }
  // Without a root every key beneath the base counts; without a base path, every path.
  EXPECT_EQ(WebDAVKeyFromHref(&base, "", "/dav/a/b").value_or("?"), "a/b");
  const net::URL bare = parse("https://h");
  EXPECT_EQ(WebDAVKeyFromHref(&bare, "", "/a/b/").value_or("?"), "a/b");
  EXPECT_EQ(WebDAVKeyFromHref(&bare, "", "/").value_or("?"), "");
  EXPECT_EQ(failure(WebDAVKeyFromHref(nullptr, "", "/a")), "invalid remote endpoint");
  EXPECT_FALSE(WebDAVKeyFromHref(&base, "", "/dav/%zz"));
}

TEST(WebDAVHref, WithinBase) {
  const net::URL base = parse("https://h/dav");
  EXPECT_TRUE(withinWebDAVBase(base, parse("https://h/dav")));
  EXPECT_TRUE(withinWebDAVBase(base, parse("https://h/dav/x//")));
  EXPECT_EQ(failure(withinWebDAVBase(base, parse("https://h"))), "webdav: href path escapes base");
  EXPECT_EQ(failure(withinWebDAVBase(base, parse("https://h/dav/./x"))), "webdav: href path escapes base");
  EXPECT_TRUE(withinWebDAVBase(parse("https://h"), parse("https://h/")));
}

}  // namespace
}  // namespace zar::remotes
