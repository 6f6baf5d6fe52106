#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "peers/http_peer.hpp"
#include "peers/ports.hpp"

namespace brimlet::http {
namespace {

using namespace std::chrono_literals;
using testpeers::HttpPeer;
using testpeers::HttpTestCA;
using testpeers::ScopedEnv;

// One plain peer for the whole binary; each test reads only its own records.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = std::make_unique<HttpPeer>(); }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override { peer_->Records(); }

  static HttpPeer& peer() { return *peer_; }
  static std::string at(std::string_view path) { return peer_->base() + std::string(path); }

  static std::unique_ptr<HttpPeer> peer_;
};
std::unique_ptr<HttpPeer> HttpTest::peer_;

std::string Q(std::string_view s) { return url::QueryEscape(s); }

using testpeers::ClosedPort;

TEST(HeaderKeyTest, Canonical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x-token", "X-Token"},       {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"},
      {"x_token", "X_token"},       {"www-authenticate", "Www-Authenticate"}, {"-a", "-A"},
      {"foo bar", "foo bar"},       {"x-1", "X-1"},                   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderKeyTest, MapCanonicalises) {
  Header h;
  h.Set("access-token", "a");
  h.Add("ACCESS-TOKEN", "b");
  EXPECT_EQ(h.map().size(), 1u);
  EXPECT_EQ(h.Get("Access-Token"), "a");
  EXPECT_EQ(h.Values("access-token")->size(), 2u);
  h.Del("Access-token");
  EXPECT_TRUE(h.empty());
}

TEST(HeaderKeyTest, NewRequestChecksMethodAndAddress) {
  auto r = NewRequest("", "http://h/p");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  auto bad = NewRequest("BAD METHOD", "http://h/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid method \"BAD METHOD\"");
  auto badurl = NewRequest("POST", "http://user:secret@h:port/");
  ASSERT_FALSE(badurl);
  EXPECT_EQ(badurl.error().text().find("secret"), std::string::npos);
}

TEST_F(HttpTest, MethodsAndBodies) {
  struct Case {
    std::string method, body, want_length;  // "-" = no Content-Length header
  } cases[] = {
      {"GET", "", "-"},        {"POST", "hello", "5"},  {"POST", "", "0"},     {"PUT", "", "0"},
      {"PATCH", "x", "1"},     {"DELETE", "", "-"},     {"DELETE", "gone", "4"}, {"OPTIONS", "", "-"},
      {"HEAD", "", "-"},       {"PROPFIND", "", "-"},
  };
  Client c;
  for (const auto& tc : cases) {
    auto req = NewRequest(tc.method, at("/m?body=ok"), tc.body);
    ASSERT_TRUE(req);
    auto res = c.DoBlocking(*req);
    ASSERT_TRUE(res) << tc.method << ": " << res.error().text();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, tc.method == "HEAD" ? "" : "ok");
    auto rec = peer().Last();
    EXPECT_EQ(HttpPeer::Str(rec, "method"), tc.method);
    EXPECT_EQ(HttpPeer::Str(rec, "body"), tc.body);
    auto len = HttpPeer::HeaderValues(rec, "Content-Length");
    EXPECT_EQ(len.empty() ? "-" : len[0], tc.want_length) << tc.method;
  }
}

TEST_F(HttpTest, HeadersAreCanonicalAndOnlyOurs) {
  Client c;
  auto req = NewRequest("POST", at("/h?body=ok"), "{}");
  ASSERT_TRUE(req);
  req->header.map()["x-token"] = {"t1"};  // put in raw: canonicalised when sent
  req->header.Add("X-Multi", "a");
  req->header.Add("x-multi", "b");
  req->header.Set("X-Empty", "");
  req->header.Set("Host", "evil.test");
  ASSERT_TRUE(c.DoBlocking(*req));
  auto rec = peer().Last();
  EXPECT_EQ(HttpPeer::HeaderValues(rec, "X-Token"), std::vector<std::string>{"t1"});
  EXPECT_EQ(HttpPeer::HeaderValues(rec, "X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(HttpPeer::HeaderValues(rec, "X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(HttpPeer::Str(rec, "host"), "127.0.0.1:" + std::to_string(peer().port()));
  // Nothing the caller did not ask for, apart from the user agent.
  EXPECT_TRUE(HttpPeer::HeaderValues(rec, "Content-Type").empty());
  EXPECT_TRUE(HttpPeer::HeaderValues(rec, "Accept").empty());
  EXPECT_TRUE(HttpPeer::HeaderValues(rec, "Expect").empty());
  EXPECT_EQ(HttpPeer::HeaderValues(rec, "User-Agent"), std::vector<std::string>{"brimlet"});
}

TEST_F(HttpTest, HeaderValueWithLineBreakIsRefused) {
  Client c;
  for (const std::string& v : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    auto req = NewRequest("GET", at("/never"));
    req->header.Set("X-Bad", v);
    auto res = c.DoBlocking(*req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "invalid header field value for \"X-Bad\"");
  }
  auto req = NewRequest("GET", at("/never"));
  req->header.map()["Bad Name"] = {"x"};
  auto res = c.DoBlocking(*req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "invalid header field name \"Bad Name\"");
  EXPECT_TRUE(peer().Records().empty());
}

TEST_F(HttpTest, BasicAuthFromUserInformation) {
  struct Case {
    std::string userinfo, header, want;
  } cases[] = {
      {"bot%40example.com:key%3Awith%20colon@", "", "Basic Ym90QGV4YW1wbGUuY29tOmtleTp3aXRoIGNvbG9u"},
      {"user@", "", "Basic dXNlcjo="},
      {"user:@", "", "Basic dXNlcjo="},
      {"user:pass@", "Bearer x", "Bearer x"},
      {"", "", ""},
  };
  Client c;
  for (const auto& tc : cases) {
    auto req = NewRequest("GET", "http://" + tc.userinfo + "127.0.0.1:" + std::to_string(peer().port()) + "/a");
    ASSERT_TRUE(req);
    if (!tc.header.empty()) req->header.Set("authorization", tc.header);
    ASSERT_TRUE(c.DoBlocking(*req));
    auto got = HttpPeer::HeaderValues(peer().Last(), "Authorization");
    EXPECT_EQ(got.empty() ? "" : got[0], tc.want) << tc.userinfo;
    EXPECT_LE(got.size(), 1u);
  }
}

TEST_F(HttpTest, StatusTexts) {
  struct Case {
    std::string query;
    int code;
    std::string want;
  } cases[] = {
      {"status=404", 404, "404 Not Found"},
      {"status=429", 429, "429 Too Many Requests"},
      {"status=400&reason=" + Q("Totally Bad"), 400, "400 Totally Bad"},
      {"status=422&reason=none", 422, "422 Unprocessable Entity"},
      {"status=204&reason=none", 204, "204 No Content"},
      {"status=599&reason=none", 599, "599"},
  };
  Client c;
  for (const auto& tc : cases) {
    auto res = c.GetBlocking(at("/s?body=x&" + tc.query));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, tc.code);
    EXPECT_EQ(res->status, tc.want);
  }
}

TEST_F(HttpTest, ReplyHeadersAndBody) {
  auto res = Client().GetBlocking(at("/r?body=" + Q("{\"a\":1}") + "&header=" + Q("x-reply:v")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"a\":1}");
  EXPECT_EQ(res->header.Get("X-Reply"), "v");
  EXPECT_EQ(res->header.Get("content-type"), "application/json");
}

TEST_F(HttpTest, RedirectsChangeMethodAsBrowsersDo) {
  struct Case {
    std::string method;
    int code;
    std::string want_method;
    bool keeps_body;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true}, {"PUT", 302, "PUT", false},
      {"PUT", 303, "GET", false},  {"PUT", 307, "PUT", true},  {"GET", 301, "GET", false},
  };
  Client c;
  for (const auto& tc : cases) {
    auto req = NewRequest(tc.method, at("/hops/1?code=" + std::to_string(tc.code) + "&body=done"), "payload");
    req->header.Set("Content-Type", "text/plain");
    auto res = c.DoBlocking(*req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, "done");
    auto recs = peer().Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(HttpPeer::Str(recs[1], "method"), tc.want_method) << tc.method << " " << tc.code;
    EXPECT_EQ(HttpPeer::Str(recs[1], "body"), tc.keeps_body ? "payload" : "") << tc.method << " " << tc.code;
    EXPECT_EQ(HttpPeer::Str(recs[1], "path"), "/hops/0?code=" + std::to_string(tc.code) + "&body=done");
  }
}

TEST_F(HttpTest, RedirectLimit) {
  Client c;
  auto ok = c.GetBlocking(at("/hops/9?body=end"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "end");
  EXPECT_EQ(peer().Records().size(), 10u);
  auto res = c.GetBlocking(at("/hops/10?body=end"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "stopped after 10 redirects");
  EXPECT_EQ(peer().Records().size(), 10u);
}

TEST_F(HttpTest, RedirectWithoutUsableLocationIsTheAnswer) {
  Client c;
  auto res = c.GetBlocking(at("/x?status=302&body=moved"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, "302 Found");
  EXPECT_EQ(res->body, "moved");
  auto res2 = c.GetBlocking(at("/x?status=301&location=" + Q("http://[bad") + "&body=b"));
  ASSERT_TRUE(res2);
  EXPECT_EQ(res2->status_code, 301);
  // Other 3xx codes are never followed.
  auto res3 = c.GetBlocking(at("/x?status=300&location=" + Q("/y")));
  ASSERT_TRUE(res3);
  EXPECT_EQ(res3->status_code, 300);
}

TEST_F(HttpTest, RelativeRedirectsResolveAgainstTheAddress) {
  Client c;
  struct Case {
    std::string from, location, want_path;
  } cases[] = {
      {"/a/b/c", "d?body=1", "/a/b/d?body=1"},
      {"/a/b/c", "../e?body=1", "/a/e?body=1"},
      {"/a/b/c", "/root?body=1", "/root?body=1"},
      {"/a/b/c", "//127.0.0.1:" + std::to_string(peer().port()) + "/net?body=1", "/net?body=1"},
  };
  for (const auto& tc : cases) {
    auto res = c.GetBlocking(at(tc.from + "?status=302&location=" + Q(tc.location)));
    ASSERT_TRUE(res) << res.error().text();
    auto recs = peer().Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(HttpPeer::Str(recs[1], "path"), tc.want_path) << tc.location;
  }
}

TEST_F(HttpTest, CredentialsStayWithTheFirstHost) {
  std::string port = std::to_string(peer().port());
  Client c(Options{.connect_to = {"other.test:" + port + ":127.0.0.1:" + port,
                                  "sub.127.0.0.1:" + port + ":127.0.0.1:" + port}});
  struct Case {
    std::string location;
    bool keeps;
  } cases[] = {
      {"http://other.test:" + port + "/end?body=1", false},
      {"http://127.0.0.1:" + port + "/end?body=1", true},
      {"/end?body=1", true},
  };
  for (const auto& tc : cases) {
    auto req = NewRequest("GET", at("/start?status=307&location=" + Q(tc.location)));
    req->header.Set("Authorization", "Bearer secret");
    req->header.Set("Cookie", "s=1");
    req->header.Set("X-Other", "kept");
    auto res = c.DoBlocking(*req);
    ASSERT_TRUE(res) << res.error().text();
    auto recs = peer().Records();
    ASSERT_EQ(recs.size(), 2u);
    const auto& second = recs[1];
    EXPECT_EQ(HttpPeer::HeaderValues(second, "Authorization").size(), tc.keeps ? 1u : 0u) << tc.location;
    EXPECT_EQ(HttpPeer::HeaderValues(second, "Cookie").size(), tc.keeps ? 1u : 0u) << tc.location;
    EXPECT_EQ(HttpPeer::HeaderValues(second, "X-Other"), std::vector<std::string>{"kept"});
  }
  // User information is used on the same host only, and not carried to another host.
  auto res = c.GetBlocking("http://u:p@127.0.0.1:" + port + "/s?status=302&location=" + Q("/same?status=302&location=" +
                   Q("http://other.test:" + port + "/end?body=1")));
  ASSERT_TRUE(res) << res.error().text();
  auto recs = peer().Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(HttpPeer::HeaderValues(recs[1], "Authorization"), std::vector<std::string>{"Basic dTpw"});
  EXPECT_TRUE(HttpPeer::HeaderValues(recs[2], "Authorization").empty());
  EXPECT_EQ(HttpPeer::Str(recs[2], "host"), "other.test:" + port);
}

TEST_F(HttpTest, TimeLimit) {
  Client c = Client().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto res = c.GetBlocking(at("/slow?sleep=4000"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "timed out");
  EXPECT_LT(took, 3500ms);

  // A per-request limit works the same on a client without one.
  auto req = NewRequest("GET", at("/slow?sleep=4000"));
  req->timeout = 300ms;
  auto res2 = Client().DoBlocking(*req);
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().text(), "timed out");

  auto fast = c.GetBlocking(at("/fast?body=ok"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "ok");
}

TEST_F(HttpTest, TransportFailuresNameOnlyTheReason) {
  Client c;
  std::string closed = std::to_string(ClosedPort());
  struct Case {
    std::string address, want;
  } cases[] = {
      {"http://user:secret@127.0.0.1:" + closed + "/path-secret?token=secret", "connection refused"},
      {"https://user:secret@127.0.0.1:" + closed + "/x", "connection refused"},
      {"ftp://user:secret@127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"/relative/secret", "unsupported protocol scheme \"\""},
      {"http:///secret", "no Host in request URL"},
  };
  for (const auto& tc : cases) {
    auto res = c.GetBlocking(tc.address);
    ASSERT_FALSE(res) << tc.address;
    EXPECT_EQ(res.error().text(), tc.want);
  }
  // A server that closes without answering.
  auto res = c.GetBlocking(at("/c?close=1"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "server closed the connection without a reply");
}

TEST_F(HttpTest, BodyCutShortIsReportedBesideTheReply) {
  auto res = Client().GetBlocking(at("/p?partial=1&body=abc"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->body, "abc");
  EXPECT_EQ(res->body_error.text(), "unexpected EOF");
}

TEST_F(HttpTest, HugeBodyIsCutOffNotBuffered) {
  auto res = Client().GetBlocking(at("/big?bigmib=40"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_LE(res->body.size(), 16u << 20);
  EXPECT_EQ(res->body_error.text(), "response body too large");
}

TEST_F(HttpTest, ConnectionsAreReused) {
  Client c;
  std::set<std::int64_t> conns;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.GetBlocking(at("/k?body=1")));
  for (const auto& r : peer().Records()) conns.insert(r.Find("conn")->as_int());
  EXPECT_EQ(conns.size(), 1u);

  // A connection made on one thread serves the next send on another, also through a copy.
  std::int64_t first = 0, second = 0;
  std::thread([&] { ASSERT_TRUE(c.GetBlocking(at("/k?body=1"))); }).join();
  first = peer().Last().Find("conn")->as_int();
  Client copy = c.WithTimeout(10s);
  std::thread([&] { ASSERT_TRUE(copy.GetBlocking(at("/k?body=1"))); }).join();
  second = peer().Last().Find("conn")->as_int();
  EXPECT_EQ(first, second);
}

TEST_F(HttpTest, ConcurrentSendsShareThePool) {
  Client c;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto req = NewRequest("POST", at("/k?body=1"), "abc");
        if (auto r = c.DoBlocking(*req); r && r->body == "1") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  std::set<std::int64_t> conns;
  auto recs = peer().Records();
  EXPECT_EQ(recs.size(), 40u);
  for (const auto& r : recs) conns.insert(r.Find("conn")->as_int());
  EXPECT_LE(conns.size(), 8u);
}

TEST_F(HttpTest, DefaultClientIsShared) {
  EXPECT_EQ(&DefaultClient(), &DefaultClient());
  auto res = DefaultClient().PostBlocking(at("/d?body=ok"), "application/x-www-form-urlencoded", "a=1&b=2");
  ASSERT_TRUE(res);
  auto rec = peer().Last();
  EXPECT_EQ(HttpPeer::HeaderValues(rec, "Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(HttpPeer::Str(rec, "body"), "a=1&b=2");
}

// Proxied requests go to the proxy peer in absolute form; direct ones reach the target peer
// through a connect-to mapping (a mapping would itself be tunnelled through a proxy).
TEST(HttpProxyTest, ProxiesFromTheEnvironment) {
  HttpPeer proxy, target;
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  Options direct{.connect_to = {"example.test:80:127.0.0.1:" + std::to_string(target.port())}};
  ScopedEnv h1("HTTP_PROXY", proxy_url.c_str()), h2("http_proxy", nullptr), n1("NO_PROXY", nullptr),
      n2("no_proxy", nullptr);
  {
    auto res = Client().GetBlocking("http://example.test/x?body=1");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(HttpPeer::Str(proxy.Last(), "path"), "http://example.test/x?body=1");
    // Per client: no proxy.
    ASSERT_TRUE(Client(direct).WithoutProxy().GetBlocking("http://example.test/y?body=1"));
    EXPECT_EQ(HttpPeer::Str(target.Last(), "path"), "/y?body=1");
    // Loopback never goes through a proxy.
    ASSERT_TRUE(Client().GetBlocking(target.base() + "/z?body=1"));
    EXPECT_EQ(HttpPeer::Str(target.Last(), "path"), "/z?body=1");
    EXPECT_TRUE(proxy.Records().empty());
  }
  for (const char* no_proxy : {"example.test", ".test", "other.test, *.test", "EXAMPLE.test:80", "*"}) {
    ScopedEnv n("NO_PROXY", no_proxy);
    ASSERT_TRUE(Client(direct).GetBlocking("http://example.test/w?body=1")) << no_proxy;
    EXPECT_EQ(HttpPeer::Str(target.Last(), "path"), "/w?body=1") << no_proxy;
  }
  {
    ScopedEnv n("NO_PROXY", "ample.test,example.test:8080,.example.test");
    auto res = Client().GetBlocking("http://example.test/v?body=1");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(HttpPeer::Str(proxy.Last(), "path"), "http://example.test/v?body=1");
  }
}

class HttpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = std::make_unique<HttpPeer>(true); }
  static void TearDownTestSuite() { peer_.reset(); }
  static std::unique_ptr<HttpPeer> peer_;
};
std::unique_ptr<HttpPeer> HttpTlsTest::peer_;

TEST_F(HttpTlsTest, UnknownAuthorityIsRejected) {
  ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", nullptr);
  auto res = Client().GetBlocking("https://user:secret@127.0.0.1:" + std::to_string(peer_->port()) + "/x");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "certificate rejected: unable to get local issuer certificate");
}

TEST_F(HttpTlsTest, CertFileFromTheEnvironmentIsTrusted) {
  ScopedEnv f("SSL_CERT_FILE", HttpTestCA::Get().ca_file.c_str());
  Client c;
  auto res = c.GetBlocking(peer_->base() + "/x?body=secure");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "secure");
  // The name must match too.
  std::string port = std::to_string(peer_->port());
  Client wrong(Options{.connect_to = {"wrong.test:" + port + ":127.0.0.1:" + port}});
  auto bad = wrong.GetBlocking("https://wrong.test:" + port + "/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("certificate rejected: ")) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("wrong.test"), std::string::npos);
}

TEST_F(HttpTlsTest, CertDirFromTheEnvironmentIsTrusted) {
  const auto& ca = HttpTestCA::Get();
  std::string dir = ca.dir + "/hashed";
  ASSERT_EQ(std::system(("mkdir -p " + dir + " && cp " + ca.ca_file + " " + dir + "/ca.pem && openssl rehash " + dir +
                         " >/dev/null 2>&1").c_str()),
            0);
  ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", dir.c_str());
  auto res = Client().GetBlocking(peer_->base() + "/x?body=dir");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "dir");
}

TEST_F(HttpTlsTest, FixedHostReachedThroughTheTestSeam) {
  ScopedEnv f("SSL_CERT_FILE", nullptr);
  Client c(Options{.connect_to = {"api.fixed.test:443:127.0.0.1:" + std::to_string(peer_->port())},
                   .extra_ca_file = HttpTestCA::Get().ca_file});
  auto res = c.GetBlocking("https://api.fixed.test/v1?body=fixed");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "fixed");
  auto rec = peer_->Last();
  EXPECT_EQ(HttpPeer::Str(rec, "host"), "api.fixed.test");
  // The default client knows nothing of the test authority.
  EXPECT_FALSE(Client().GetBlocking(peer_->base() + "/x"));
}

}  // namespace
}  // namespace brimlet::http
