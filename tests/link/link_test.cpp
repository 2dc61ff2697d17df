#include "internal/link/link.h"

#include <string>

#include <gtest/gtest.h>

namespace vardel::link {
namespace {

const char kInvalidSuffix[] = ": want an absolute http:// or https:// URL";

std::string invalid(const std::string& quoted) { return "invalid url " + quoted + kInvalidSuffix; }

// A valid link of exactly n bytes.
std::string linkOfSize(std::size_t n) {
  std::string s = "https://example.com/";
  s.append(n - s.size(), 'a');
  return s;
}

TEST(ParseURL, SplitsParts) {
  struct Case {
    std::string raw;
    std::string scheme, userinfo, host, port, path, query, fragment;
    bool has_authority, has_port, has_query, has_fragment;
  };
  const Case cases[] = {
      {"HTTPS://u:p%40w@Example.COM:8443/A%20b/c?x=1&y=%zz#Frag", "https", "u:p%40w", "Example.COM",
       "8443", "/A%20b/c", "x=1&y=%zz", "Frag", true, true, true, true},
      {"http://:8080", "http", "", "", "8080", "", "", "", true, true, false, false},
      {"http://[::1]:8080/x", "http", "", "[::1]", "8080", "/x", "", "", true, true, false, false},
      {"http://[fe80::1%25en0]/", "http", "", "[fe80::1%25en0]", "", "/", "", "", true, false, false, false},
      {"http://x:/", "http", "", "x", "", "/", "", "", true, true, false, false},
      {"http://x:99999/", "http", "", "x", "99999", "/", "", "", true, true, false, false},
      {"http://x?q", "http", "", "x", "", "", "q", "", true, false, true, false},
      {"http://x/a b?q=a b#f g", "http", "", "x", "", "/a b", "q=a b", "f g", true, false, true, true},
      {"http://例子.测试/路?键=值#片", "http", "", "例子.测试", "", "/路", "键=值", "片", true, false, true, true},
      {"http:/x", "http", "", "", "", "/x", "", "", false, false, false, false},
      {"http:x", "http", "", "", "", "x", "", "", false, false, false, false},
      {"mailto:a@b.c", "mailto", "", "", "", "a@b.c", "", "", false, false, false, false},
      {"//example.com/x", "", "", "example.com", "", "/x", "", "", true, false, false, false},
      {"example.com", "", "", "", "", "example.com", "", "", false, false, false, false},
      {"-http://x", "", "", "", "", "-http://x", "", "", false, false, false, false},
      {"a/b:c", "", "", "", "", "a/b:c", "", "", false, false, false, false},
      {"x+y.z-w://h", "x+y.z-w", "", "h", "", "", "", "", true, false, false, false},
      {"http://h/p#a#b?c", "http", "", "h", "", "/p", "", "a#b?c", true, false, false, true},
      {"", "", "", "", "", "", "", "", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_authority, c.has_authority);
    EXPECT_EQ(u->has_userinfo, !c.userinfo.empty());
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->has_port, c.has_port);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->has_query, c.has_query);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->has_fragment, c.has_fragment);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(ParseURL, HostPortJoinsHostAndPort) {
  EXPECT_EQ(ParseURL("http://[::1]:80/")->HostPort(), "[::1]:80");
  EXPECT_EQ(ParseURL("http://:8080")->HostPort(), ":8080");
  EXPECT_EQ(ParseURL("http://h/")->HostPort(), "h");
  EXPECT_EQ(ParseURL("http:///x")->HostPort(), "");
}

TEST(ParseURL, Rejects) {
  struct Case {
    std::string raw;
    std::string message;
  };
  const Case cases[] = {
      {"http://x/\n", R"(parse "http://x/\n": invalid control character in url)"},
      {"http://x/\ty", R"(parse "http://x/\ty": invalid control character in url)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": invalid control character in url)"},
      {std::string("http://x/\0", 10), R"(parse "http://x/\x00": invalid control character in url)"},
      {"http://x/?q=\x1b", R"(parse "http://x/?q=\x1b": invalid control character in url)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {":", R"(parse ":": missing protocol scheme)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid url escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid url escape "%4")"},
      {"http://x/a%", R"(parse "http://x/a%": invalid url escape "%")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid url escape "%zz")"},
      {"http://x%g0/", R"(parse "http://x%g0/": invalid url escape "%g0")"},
      {"http://u%x@x/", R"(parse "http://u%x@x/": invalid url escape "%x")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://x<y/", R"(parse "http://x<y/": invalid character "<" in host name)"},
      {"http://x\\y/", R"(parse "http://x\\y/": invalid character "\\" in host name)"},
      {"http://x\"/", R"(parse "http://x\"/": invalid character "\"" in host name)"},
      {"http://[::1 ]/", R"(parse "http://[::1 ]/": invalid character " " in host name)"},
      {"http://x:80a/", R"(parse "http://x:80a/": invalid port ":80a" after host)"},
      {"http://x:-1/", R"(parse "http://x:-1/": invalid port ":-1" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:8x/", R"(parse "http://[::1]:8x/": invalid port ":8x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.raw);
    ASSERT_FALSE(u.ok()) << c.raw;
    EXPECT_EQ(u.error().Message(), c.message);
  }
}

TEST(ParseURL, EveryHostCharacterThatAHostCannotHoldIsRejected) {
  for (char c : std::string(" \"<>\\^`{|}")) {
    const std::string raw = std::string("http://a") + c + "b/";
    EXPECT_FALSE(ParseURL(raw).ok()) << raw;
    // The same character is fine in the path, query and fragment.
    const std::string elsewhere = std::string("http://ab/") + c + "?" + c + "#" + c;
    EXPECT_TRUE(ParseURL(elsewhere).ok()) << elsewhere;
  }
}

TEST(Check, Accepts) {
  const std::string cases[] = {
      "http://example.com",
      "https://example.com/path?q=1#frag",
      "HTTP://Example.com/Path",
      "HtTpS://example.com/",
      "http://:8080",
      "http://:8080/x",
      "http://[::1]:8080/",
      "https://user:pass@example.com/",
      "http://x/a b?q=a b#f g",
      "http://例子.测试/路",
      "https://x/路",
      "https://x/?q=100%",
      "http://x:99999/",
      linkOfSize(kMaxLinkBytes),
  };
  for (const std::string& link : cases) {
    Error err = Check(link);
    EXPECT_FALSE(err) << link << ": " << err.Message();
  }
}

TEST(Check, Rejects) {
  struct Case {
    std::string link;
    std::string message;
  };
  const Case cases[] = {
      {linkOfSize(2049), "url is 2049 bytes, over the 2048-byte limit"},
      // Length comes first, whatever the link holds.
      {"ftp://" + std::string(5000, '\n'), "url is 5006 bytes, over the 2048-byte limit"},
      {"http:///x", invalid(R"("http:///x")")},
      {"http://", invalid(R"("http://")")},
      {"http://user@/x", invalid(R"("http://user@/x")")},
      {"http:/x", invalid(R"("http:/x")")},
      {"http:x", invalid(R"("http:x")")},
      {"//example.com/x", invalid(R"("//example.com/x")")},
      {"example.com", invalid(R"("example.com")")},
      {"", invalid(R"("")")},
      {"ftp://x/", invalid(R"("ftp://x/")")},
      {"file:///etc/passwd", invalid(R"("file:///etc/passwd")")},
      {"mailto:a@b.c", invalid(R"("mailto:a@b.c")")},
      {"javascript:alert(1)", invalid(R"x("javascript:alert(1)")x")},
      {"httpx://x/", invalid(R"("httpx://x/")")},
      {"-http://x", invalid(R"("-http://x")")},
      {"--help", invalid(R"("--help")")},
      {"http://x/\nrm -rf", invalid(R"("http://x/\nrm -rf")")},
      {"http://x/%zz", invalid(R"("http://x/%zz")")},
      {"http://a b/", invalid(R"("http://a b/")")},
      {"http://x:80a/", invalid(R"("http://x:80a/")")},
      {"http://[::1/", invalid(R"("http://[::1/")")},
      {"ftp://x/\"q\"\\", invalid(R"("ftp://x/\"q\"\\")")},
      {"ftp://x/\xff", invalid(R"("ftp://x/\xff")")},
      {"ftp://x/\xe2\x80\x8b", invalid(R"("ftp://x/\u200b")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 60));
    Error err = Check(c.link);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
}

}  // namespace
}  // namespace vardel::link
