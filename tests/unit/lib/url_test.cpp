#include <gtest/gtest.h>

#include "lib/url.hpp"

using namespace brimlet;

TEST(URL, ParsesComponents) {
  auto u = url::Parse("Discord://tok%40en:p%3Ass@[::1]:8080/a%20b/c?x=1&y=%20#fr%20ag");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "discord");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "tok@en");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_TRUE(u->user->password_set);
  EXPECT_EQ(u->host, "[::1]:8080");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=%20");
  EXPECT_EQ(u->fragment, "fr ag");
  EXPECT_EQ(u->Query().Get("y"), " ");
}

TEST(URL, UserinfoForms) {
  auto a = url::Parse("s://u:@h");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->user->password_set);
  EXPECT_EQ(a->user->password, "");
  EXPECT_EQ(a->String(), "s://u:@h");
  auto b = url::Parse("s://u@h");
  EXPECT_FALSE(b->user->password_set);
  auto c = url::Parse("s://a@b@h/p");  // the last "@" ends the user information
  EXPECT_EQ(c->user->username, "a@b");
  EXPECT_EQ(c->host, "h");
  auto d = url::Parse("s://h/");
  EXPECT_FALSE(d->user.has_value());
  EXPECT_EQ(url::Parse("s://a+b@h/x+y")->path, "/x+y");
  EXPECT_EQ(url::Parse("s://a+b@h/x+y")->user->username, "a+b");
}

TEST(URL, RoundTrips) {
  const char* cases[] = {
      "discord://token@webhook",
      "discord://token@webhook/raw?color=0x50d9ff",
      "smtp://user:p%40ss%2Fw@mail.example.com:587/?auth=Plain&toaddresses=a%40b.c",
      "generic://host:8080/hook/path?%40x=1&__template=json",
      "s://u:@h",
      "s://h/a%23b%21c%3Fd%20e",
      "s://h/a$&+,/:;=@b",
      "mailto:user@example.com",
      "s://h?",
      "s://[::1]:25/",
      "s://h/p#frag%20ment",
  };
  for (const char* c : cases) {
    auto u = url::Parse(c);
    ASSERT_TRUE(u) << c << ": " << u.error().text();
    EXPECT_EQ(u->String(), c);
  }
  // Without a scheme or host, a path of two leading slashes keeps one escaped (a
  // non-ASCII byte makes the path be written anew rather than as it came).
  auto u = url::Parse("/%2Fpath\x9e");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "/%2Fpath%9E");
  auto again = url::Parse(u->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host, "");
  EXPECT_EQ(again->path, "//path\x9e");
  EXPECT_EQ(url::Parse("///x")->String(), "///x");
}

TEST(URL, WritesEscapedComponents) {
  url::URL u;
  u.scheme = "s";
  u.user = url::Userinfo::UserPassword("us er@x", "p@ss/w?:d;=$");
  u.host = "h";
  u.path = "a#b!c?d e";
  EXPECT_EQ(u.String(), "s://us%20er%40x:p%40ss%2Fw%3F%3Ad;=$@h/a%23b%21c%3Fd%20e");
  url::Values v;
  v.Add("b", "x y");
  v.Add("a", "@$,:/");
  v.Add("a", "-_.~");
  EXPECT_EQ(v.Encode(), "a=%40%24%2C%3A%2F&a=-_.~&b=x+y");
}

TEST(URL, ErrorsNameTheReasonOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"s://user:secret@host:abc/", "invalid port after host"},
      {"s://user:secret@host/%zz", "invalid URL escape"},
      {"s://user:secret@host/\n", "invalid control character in URL"},
      {"://x", "missing protocol scheme"},
      {"s://[::1/", "missing ']' in host"},
      {"s://us er:secret@h/", "invalid userinfo"},
  };
  for (const auto& [in, want] : cases) {
    auto u = url::Parse(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text(), want);
    EXPECT_EQ(u.error().text().find("secret"), std::string::npos);
  }
  EXPECT_EQ(url::Parse("logger://")->String(), "logger:");  // no host, path or user: no "//"
  EXPECT_EQ(url::Parse("")->scheme, "");
  EXPECT_EQ(url::Parse("bare")->scheme, "");
  EXPECT_EQ(url::Parse("s://h:")->Port(), "");
}

TEST(URL, QueryReading) {
  Error first;
  auto v = url::ParseQuery("a=1&a=2&b&c=x+y%21&bad=%zz&semi=1;2&&d==e", &first);
  EXPECT_EQ(v.map().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "");
  EXPECT_TRUE(v.Has("b"));
  EXPECT_EQ(v.Get("c"), "x y!");
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  EXPECT_EQ(v.Get("d"), "=e");
  EXPECT_FALSE(first.ok());
}

TEST(URL, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:25", true, "127.0.0.1", "25"}, {":2525", true, "", "2525"}, {"[::1]:2525", true, "::1", "2525"},
      {"localhost:smtp", true, "localhost", "smtp"}, {"h:", true, "h", ""}, {"localhost", false, "", ""},
      {"::1:25", false, "", ""}, {"[::1]", false, "", ""}, {"[::1", false, "", ""}, {"a]:1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto hp = url::SplitHostPort(c.in);
    EXPECT_EQ(hp.has_value(), c.ok) << c.in;
    if (hp && c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(Userinfo, OfUserAndPassword) {
  auto both = url::UserinfoOf("", "secret");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->username, "");
  EXPECT_EQ(both->password, "secret");
  EXPECT_TRUE(both->password_set);
  auto user = url::UserinfoOf("ann", "");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->password_set);
  EXPECT_FALSE(url::UserinfoOf("", ""));
}
