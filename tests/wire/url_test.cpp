#include "wire/url.h"

#include <gtest/gtest.h>

namespace kolv::wire {
namespace {

TEST(ParseURL, SplitsTheParts) {
  std::string err;
  const auto u = parseURL("WSS://bob:s%3Acret@Example.com:8443/agent/x%20y?a=1&b=2#frag", &err);
  ASSERT_TRUE(u) << err;
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->user, "bob");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->password, "s:cret");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->hostname(), "Example.com");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/agent/x y");
  EXPECT_EQ(u->rawQuery, "a=1&b=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->string(), "wss://bob:s%3Acret@Example.com:8443/agent/x%20y?a=1&b=2#frag");
  EXPECT_EQ(u->redacted(), "wss://bob:xxxxx@Example.com:8443/agent/x%20y?a=1&b=2#frag");
}

TEST(ParseURL, HostForms) {
  struct Case {
    const char* text;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:4545/agent", "127.0.0.1:4545", "127.0.0.1", "4545", "/agent"},
      {"ws://[::1]:4545/agent", "[::1]:4545", "::1", "4545", "/agent"},
      {"ws://[fe80::1]/", "[fe80::1]", "fe80::1", "", "/"},
      {"http://host", "host", "host", "", ""},
      {"http://host:/p", "host:", "host", "", "/p"},
      {"ws:///agent", "", "", "", "/agent"},
      {"/relative/path", "", "", "", "/relative/path"},
      {"//host:1/x", "host:1", "host", "1", "/x"},
  };
  for (const auto& c : cases) {
    std::string err;
    const auto u = parseURL(c.text, &err);
    ASSERT_TRUE(u) << c.text << ": " << err;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->string(), c.text) << c.text;
  }
}

TEST(ParseURL, OpaqueAndRedactionWithoutPassword) {
  std::string err;
  auto u = parseURL("mailto:someone@example.com", &err);
  ASSERT_TRUE(u) << err;
  EXPECT_EQ(u->opaque, "someone@example.com");
  EXPECT_EQ(u->string(), "mailto:someone@example.com");

  u = parseURL("https://user@host/p", &err);
  ASSERT_TRUE(u) << err;
  EXPECT_FALSE(u->hasPassword);
  EXPECT_EQ(u->redacted(), "https://user@host/p");
}

// A password never reaches a log line, whatever it holds: characters this parser refuses, percent
// escapes valid or not, the URL's own delimiters. What is not a password stays readable.
TEST(RedactURL, PasswordNeverShows) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://bob:s3cret@files.example/files/kolv", "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:pa^ss@files.example/files/kolv", "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:pa%5Ess@files.example/files/kolv",
       "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:pa%zzss@files.example/files/kolv",
       "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:p@ss@files.example/files/kolv", "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:p:ss@files.example/", "https://bob:xxxxx@files.example/"},
      {"https://bob:p/ss@files.example/files/kolv", "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:p?ss@files.example/files/kolv", "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:p#ss@files.example/files/kolv", "https://bob:xxxxx@files.example/files/kolv"},
      {"https://bob:p ss\"`{}|\\<>[]@files.example/", "https://bob:xxxxx@files.example/"},
      {"https://bob:pässwörd@files.example/", "https://bob:xxxxx@files.example/"},
      {"https://b^b:pass@files.example/", "https://b^b:xxxxx@files.example/"},
      {"https://bob:@files.example/", "https://bob:xxxxx@files.example/"},
      {"https:bob:s3cret@files.example/", "https:bob:xxxxx@files.example/"},
      // No password: nothing to hide, the text is kept.
      {"https://bob@files.example/a@b", "https://bob@files.example/a@b"},
      {"https://files.example:8443/files/kolv", "https://files.example:8443/files/kolv"},
      {"https://files.ex^ample/files/kolv", "https://files.ex^ample/files/kolv"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(redactURL(text), want) << text;
  }
}

TEST(ParseURL, ErrorsReadLikeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://a b", R"(parse "ws://a b": invalid character " " in host name)"},
      {"ws://host:port/x", R"(parse "ws://host:port/x": invalid port ":port" after host)"},
      {"ws://[::1/x", R"(parse "ws://[::1/x": missing ']' in host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
      {"ws://h/%4", R"(parse "ws://h/%4": invalid URL escape "%4")"},
      {"ws://a\nb", R"(parse "ws://a\nb": net/url: invalid control character in URL)"},
      {"1ab:c", R"(parse "1ab:c": first path segment in URL cannot contain colon)"},
      {"ws://us er@h/", R"(parse "ws://us er@h/": net/url: invalid userinfo)"},
      // A password never appears in an error message.
      {"ws://bob:s3cret@h:x/agent",
       R"(parse "ws://bob:xxxxx@h:x/agent": invalid port ":x" after host)"},
      {"//bob:s3cret@a b", R"(parse "//bob:xxxxx@a b": invalid character " " in host name)"},
  };
  for (const auto& [text, want] : cases) {
    std::string err;
    EXPECT_FALSE(parseURL(text, &err)) << text;
    EXPECT_EQ(err, want) << text;
  }
}

// Printing a reference without scheme or host must not turn its path into one of them. The path
// is re-escaped when the raw form is not valid (the byte 0x8f), as a path set in code would be.
TEST(ParseURL, PrintedRelativePathReadsBackAsAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/%2Fd@p\x8f", "/.//d@p%8F"},  // the path "//d@p\x8f", not the user d at host p\x8f
      {"h%3Aa\x8f", "./h:a%8F"},      // the path "h:a\x8f", not the scheme h
  };
  for (const auto& [text, printed] : cases) {
    std::string err;
    const auto u = parseURL(text, &err);
    ASSERT_TRUE(u) << text << ": " << err;
    EXPECT_EQ(u->string(), printed) << text;
    const auto back = parseURL(u->string(), &err);
    ASSERT_TRUE(back) << printed << ": " << err;
    EXPECT_EQ(back->scheme, "") << printed;
    EXPECT_EQ(back->host, "") << printed;
    EXPECT_FALSE(back->hasUser) << printed;
    EXPECT_EQ(back->string(), printed) << printed;
  }
}

TEST(ParseURL, EmptyTextIsAnEmptyReference) {
  std::string err;
  const auto u = parseURL("", &err);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "");
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->string(), "");
}

}  // namespace
}  // namespace kolv::wire
