#include "orvanta/platform/net/URL.h"

#include <gtest/gtest.h>

#include "orvanta/platform/net/URLRequest.h"

using namespace OrvantaPlatform;

namespace {

URL url(std::string_view text) {
  auto u = URL::parse(text);
  if (!u) ADD_FAILURE() << "does not parse: " << text;
  return u ? *u : URL::fileURL("/");
}

}  // namespace

TEST(URL, ParseAcceptsWhatAURLMayHoldAndKeepsItsText) {
  const char* valid[] = {
      "https://api.orvanta.com/api/v2/user/Joe?_verbosity=1&APIKey=abc",
      "HTTPS://Api.Orvanta.com:8443/A%2Fb/?q=%7B%22a%22%3A1%7D#frag",
      "http://127.0.0.1:8080",
      "http://[::1]:80/x",
      "http://user:p%40ss@host/",
      "file:///tmp/a%20b.jpg",
      "mailto:someone@example.com",
      "http://h/p?a=1&b=&c&=d",
      "http://h:/empty-port",
      "http://h/!$&'()*+,;=:@-._~",
  };
  for (const char* text : valid) {
    auto u = URL::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->absoluteString(), text);
  }
}

TEST(URL, ParseRefusesMalformedText) {
  const char* invalid[] = {
      "",
      "/relative/path",
      "//host/no-scheme",
      "1http://h/",
      "ht tp://h/",
      "http://h/a b",
      "http://h/?q=a b",
      "http://h/%",
      "http://h/%4",
      "http://h/%zz",
      "http://h/\t",
      "http://h/\x7f",
      "http://h/caf\xc3\xa9",
      "http://h/{x}",
      "http://h/a\"b",
      "http://h/a#b#c",
      "http://h:99999/",
      "http://h:8o/",
      "http://[::1/",
      "http://ho st/",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

TEST(URL, Components) {
  auto u = url("HTTPS://Joe:s%40cret@Api.Orvanta.com:8443/api/v2/a%20b/?x=1&y=%7E#top");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.host(), "Api.Orvanta.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.user(), "Joe");
  EXPECT_EQ(u.password(), "s@cret");
  EXPECT_EQ(u.percentEncodedPath(), "/api/v2/a%20b/");
  EXPECT_EQ(u.path(), "/api/v2/a b");
  EXPECT_EQ(u.lastPathComponent(), "a b");
  EXPECT_EQ(u.query(), "x=1&y=%7E");
  EXPECT_EQ(u.fragment(), "top");

  auto bare = url("http://h");
  EXPECT_EQ(bare.port(), std::nullopt);
  EXPECT_EQ(bare.path(), "");
  EXPECT_EQ(bare.query(), std::nullopt);
  EXPECT_EQ(bare.queryItems(), std::nullopt);
  EXPECT_EQ(url("http://[::1]:81/").host(), "::1");
  EXPECT_EQ(url("mailto:a@b").host(), std::nullopt);
}

TEST(URL, QueryItemsAreSplitAndDecoded) {
  auto items = url("http://h/?a=1&b=x%3Dy%20z&flag&=v&c=1+2").queryItems();
  ASSERT_TRUE(items);
  std::vector<URLQueryItem> expected = {
      {"a", "1"}, {"b", "x=y z"}, {"flag", std::nullopt}, {"", "v"}, {"c", "1+2"}};
  EXPECT_EQ(*items, expected);
  EXPECT_EQ(url("http://h/?").queryItems(), std::vector<URLQueryItem>{});
}

TEST(URL, ResolvesReferencesAgainstABase) {
  auto base = url("http://a/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g/x", "http://g/x"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"https://other:8443/z", "https://other:8443/z"},
  };
  for (const auto& c : cases) {
    auto resolved = URL::parse(c.reference, base);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->absoluteString(), c.expected) << c.reference;
  }
  EXPECT_FALSE(URL::parse("a b", base));
}

TEST(URL, FileURLsAndPathComponents) {
  auto file = URL::fileURL("/tmp/My Photos/caf\xc3\xa9 #1.jpg");
  EXPECT_EQ(file.absoluteString(), "file:///tmp/My%20Photos/caf%C3%A9%20%231.jpg");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/tmp/My Photos/caf\xc3\xa9 #1.jpg");
  EXPECT_EQ(file.lastPathComponent(), "caf\xc3\xa9 #1.jpg");
  EXPECT_EQ(file.pathExtension(), "jpg");
  EXPECT_EQ(file.deletingLastPathComponent().path(), "/tmp/My Photos");

  auto base = url("https://upload.orvanta.com?x=1");
  EXPECT_EQ(base.appendingPathComponent("a b?.jpg").absoluteString(),
            "https://upload.orvanta.com/a%20b%3F.jpg?x=1");
  EXPECT_EQ(url("http://h/api/").appendingPathComponent("v2").absoluteString(), "http://h/api/v2");
  EXPECT_EQ(url("http://h/").lastPathComponent(), "/");
}

TEST(URLRequest, HeaderFieldsReplaceCaseInsensitivelyInPlace) {
  URLRequest r(url("https://h/"));
  EXPECT_EQ(r.httpMethod(), "GET");
  EXPECT_EQ(r.timeoutInterval(), 60);
  EXPECT_FALSE(r.hasTimeoutInterval());
  r.setValue("a", "X-One");
  r.setValue("text/plain", "Content-Type");
  r.setValue("b", "X-Two");
  r.setValue("application/json", "content-type");
  r.addValue("c", "x-two");
  HTTPHeaderFields expected = {
      {"X-One", "a"}, {"Content-Type", "application/json"}, {"X-Two", "b,c"}};
  EXPECT_EQ(r.allHTTPHeaderFields(), expected);
  EXPECT_EQ(r.value("CONTENT-TYPE"), "application/json");
  r.setValue(std::nullopt, "x-one");
  EXPECT_EQ(r.value("X-One"), std::nullopt);
  EXPECT_EQ(r.allHTTPHeaderFields().size(), 2u);

  r.setHTTPBody(Data{1, 2});
  r.setBodyFilePath("/tmp/f");
  EXPECT_FALSE(r.httpBody());
  r.setHTTPBody(Data{3});
  EXPECT_FALSE(r.bodyFilePath());
}

TEST(HTTPURLResponse, HeaderLookupAndContentType) {
  HTTPURLResponse r(
      url("http://h/"), 201,
      {{"content-type", " Application/JSON ; charset=\"UTF-8\""}, {"Content-Length", "42"}});
  EXPECT_EQ(r.statusCode(), 201);
  EXPECT_EQ(r.value("Content-Type"), " Application/JSON ; charset=\"UTF-8\"");
  EXPECT_EQ(r.mimeType(), "application/json");
  EXPECT_EQ(r.textEncodingName(), "utf-8");
  EXPECT_EQ(r.expectedContentLength(), 42);
  HTTPURLResponse bare(url("http://h/"), 204, {{"Content-Length", "x"}});
  EXPECT_EQ(bare.mimeType(), std::nullopt);
  EXPECT_EQ(bare.expectedContentLength(), -1);
}
