#include "lib/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/async.hpp"
#include "lib/http_multi.hpp"
#include "peers/service_peer.hpp"
#include "peers/ports.hpp"

namespace brimlet::http {
namespace {

using namespace std::chrono_literals;
using Peer = testpeers::ServicePeer;
using testpeers::ScopedEnv;
using async::RunSync;
using namespace asio::experimental::awaitable_operators;

// One plain peer for the whole binary; each test reads only its own records.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<Peer>();
    peer_->AnswerByQuery();
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override { peer_->Take(); }

  static Peer& peer() { return *peer_; }
  static std::string at(std::string_view path) { return peer_->Base() + std::string(path); }

  static std::unique_ptr<Peer> peer_;
};
std::unique_ptr<Peer> HttpTest::peer_;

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
    auto res = RunSync(c.Do(*req));
    ASSERT_TRUE(res) << tc.method << ": " << res.error().text();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, tc.method == "HEAD" ? "" : "ok");
    auto rec = peer().Last();
    EXPECT_EQ(rec.method, tc.method);
    EXPECT_EQ(rec.body, tc.body);
    auto len = rec.Values("Content-Length");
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
  ASSERT_TRUE(RunSync(c.Do(*req)));
  auto rec = peer().Last();
  EXPECT_EQ(rec.Values("X-Token"), std::vector<std::string>{"t1"});
  EXPECT_EQ(rec.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.Values("X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(rec.Header("Host").value_or(""), "127.0.0.1:" + std::to_string(peer().port()));
  // Nothing the caller did not ask for, apart from the user agent.
  EXPECT_TRUE(rec.Values("Content-Type").empty());
  EXPECT_TRUE(rec.Values("Accept").empty());
  EXPECT_TRUE(rec.Values("Expect").empty());
  EXPECT_EQ(rec.Values("User-Agent"), std::vector<std::string>{"brimlet"});
}

TEST_F(HttpTest, HeaderValueWithLineBreakIsRefused) {
  Client c;
  for (const std::string& v : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    auto req = NewRequest("GET", at("/never"));
    req->header.Set("X-Bad", v);
    auto res = RunSync(c.Do(*req));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "invalid header field value for \"X-Bad\"");
  }
  auto req = NewRequest("GET", at("/never"));
  req->header.map()["Bad Name"] = {"x"};
  auto res = RunSync(c.Do(*req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "invalid header field name \"Bad Name\"");
  EXPECT_TRUE(peer().Take().empty());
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
    ASSERT_TRUE(RunSync(c.Do(*req)));
    auto got = peer().Last().Values("Authorization");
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
    auto res = RunSync(c.Get(at("/s?body=x&" + tc.query)));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, tc.code);
    EXPECT_EQ(res->status, tc.want);
  }
}

TEST_F(HttpTest, ReplyHeadersAndBody) {
  auto res = RunSync(Client().Get(at("/r?body=" + Q("{\"a\":1}") + "&header=" + Q("x-reply:v"))));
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
    auto res = RunSync(c.Do(*req));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, "done");
    auto recs = peer().Take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].method, tc.want_method) << tc.method << " " << tc.code;
    EXPECT_EQ(recs[1].body, tc.keeps_body ? "payload" : "") << tc.method << " " << tc.code;
    EXPECT_EQ(recs[1].target, "/hops/0?code=" + std::to_string(tc.code) + "&body=done");
  }
}

TEST_F(HttpTest, RedirectLimit) {
  Client c;
  auto ok = RunSync(c.Get(at("/hops/9?body=end")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "end");
  EXPECT_EQ(peer().Take().size(), 10u);
  auto res = RunSync(c.Get(at("/hops/10?body=end")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "stopped after 10 redirects");
  EXPECT_EQ(peer().Take().size(), 10u);
}

TEST_F(HttpTest, RedirectWithoutUsableLocationIsTheAnswer) {
  Client c;
  auto res = RunSync(c.Get(at("/x?status=302&body=moved")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, "302 Found");
  EXPECT_EQ(res->body, "moved");
  auto res2 = RunSync(c.Get(at("/x?status=301&location=" + Q("http://[bad") + "&body=b")));
  ASSERT_TRUE(res2);
  EXPECT_EQ(res2->status_code, 301);
  // Other 3xx codes are never followed.
  auto res3 = RunSync(c.Get(at("/x?status=300&location=" + Q("/y"))));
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
    auto res = RunSync(c.Get(at(tc.from + "?status=302&location=" + Q(tc.location))));
    ASSERT_TRUE(res) << res.error().text();
    auto recs = peer().Take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].target, tc.want_path) << tc.location;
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
    auto res = RunSync(c.Do(*req));
    ASSERT_TRUE(res) << res.error().text();
    auto recs = peer().Take();
    ASSERT_EQ(recs.size(), 2u);
    const auto& second = recs[1];
    EXPECT_EQ(second.Values("Authorization").size(), tc.keeps ? 1u : 0u) << tc.location;
    EXPECT_EQ(second.Values("Cookie").size(), tc.keeps ? 1u : 0u) << tc.location;
    EXPECT_EQ(second.Values("X-Other"), std::vector<std::string>{"kept"});
  }
  // User information is used on the same host only, and not carried to another host.
  auto res = RunSync(c.Get("http://u:p@127.0.0.1:" + port + "/s?status=302&location=" + Q("/same?status=302&location=" +
                   Q("http://other.test:" + port + "/end?body=1"))));
  ASSERT_TRUE(res) << res.error().text();
  auto recs = peer().Take();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].Values("Authorization"), std::vector<std::string>{"Basic dTpw"});
  EXPECT_TRUE(recs[2].Values("Authorization").empty());
  EXPECT_EQ(recs[2].Header("Host").value_or(""), "other.test:" + port);
}

TEST_F(HttpTest, TimeLimit) {
  Client c = Client().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto res = RunSync(c.Get(at("/slow?sleep=4000")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "timed out");
  EXPECT_LT(took, 3500ms);

  // A per-request limit works the same on a client without one.
  auto req = NewRequest("GET", at("/slow?sleep=4000"));
  req->timeout = 300ms;
  auto res2 = RunSync(Client().Do(*req));
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().text(), "timed out");

  auto fast = RunSync(c.Get(at("/fast?body=ok")));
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
    auto res = RunSync(c.Get(tc.address));
    ASSERT_FALSE(res) << tc.address;
    EXPECT_EQ(res.error().text(), tc.want);
  }
  // A server that closes without answering.
  auto res = RunSync(c.Get(at("/c?close=1")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "server closed the connection without a reply");
}

TEST_F(HttpTest, BodyCutShortIsReportedBesideTheReply) {
  auto res = RunSync(Client().Get(at("/p?partial=1&body=abc")));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->body, "abc");
  EXPECT_EQ(res->body_error.text(), "unexpected EOF");
}

TEST_F(HttpTest, LongBodiesAreCutAtOneMebibyteOrDropped) {
  struct Case {
    std::string path;
    bool discard;        // by the request
    bool status_only;    // by the client, for every request
    std::size_t want_size;
    std::string want_error;
  } cases[] = {
      {"/big?bigmib=40", false, false, 1u << 20, "response body too large"},
      {"/e?endless=1", false, false, 1u << 20, "response body too large"},
      {"/e?endless=1", true, false, 0, "response body too large"},
      {"/s?body=short", true, false, 0, ""},
      {"/e?endless=1", false, true, 0, "response body too large"},
      {"/s?body=short", false, true, 0, ""},
  };
  for (const auto& tc : cases) {
    auto req = NewRequest("GET", at(tc.path));
    req->discard_body = tc.discard;
    auto res = RunSync((tc.status_only ? Client().StatusOnly() : Client()).Do(*req));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, "200 OK");
    EXPECT_LE(res->body.size(), 16u << 20);
    EXPECT_EQ(res->body.size(), tc.want_size) << tc.path;
    EXPECT_EQ(res->body_error.text(), tc.want_error) << tc.path;
  }
}

// Connections belong to the loop: every send on it, through any copy of a client, shares them.
TEST_F(HttpTest, ConnectionsAreReused) {
  Client c, other;
  Client copy = c.WithTimeout(10s);
  int ok = RunSync([&]() -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 3; ++i) n += bool(co_await c.Get(at("/k?body=1")));
    n += bool(co_await copy.Get(at("/k?body=1")));
    auto req = NewRequest("POST", at("/k?body=1"), "x");
    req->discard_body = true;
    n += bool(co_await other.Do(*req));
    co_return n;
  }());
  EXPECT_EQ(ok, 5);
  std::set<std::int64_t> conns;
  for (const auto& r : peer().Take()) conns.insert(r.conn);
  EXPECT_EQ(conns.size(), 1u);
}

TEST_F(HttpTest, ConcurrentSendsShareThePool) {
  Client c;
  asio::io_context io;
  int ok = 0;
  for (int t = 0; t < 8; ++t) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        auto r = co_await c.Post(at("/k?body=1"), "text/plain", "abc");
        if (r && r->body == "1") ++ok;
      }
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, 40);
  std::set<std::int64_t> conns;
  auto recs = peer().Take();
  EXPECT_EQ(recs.size(), 40u);
  for (const auto& r : recs) conns.insert(r.conn);
  EXPECT_LE(conns.size(), 8u);
}

std::size_t OpenDescriptors() {
  auto fds = std::filesystem::directory_iterator("/proc/self/fd");
  return std::distance(begin(fds), end(fds));
}

// Polls done on the running loop for up to five seconds.
asio::awaitable<bool> Eventually(std::function<bool()> done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !done(); ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// Accepts connections on a loop and never answers; counts the connections the client closed.
class SilentServer {
 public:
  explicit SilentServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/never"; }
  void Stop() { acceptor_.close(); }

  int accepted = 0, closed = 0;

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), Drain(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Drain(asio::ip::tcp::socket socket) {
    char buf[4096];
    asio::error_code ec;
    while (!ec) co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    ++closed;
  }

  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(HttpTest, CancelledRequestLeavesAtOnce) {
  std::size_t before = OpenDescriptors();
  std::size_t raced = 0;
  bool closed_after_race = false;
  std::optional<Result<Response>> signalled;
  {
    asio::io_context io;
    SilentServer silent(io);
    Client c;
    asio::cancellation_signal signal;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, 200ms);
      auto first = co_await (c.Get(silent.url()) || timer.async_wait(asio::use_awaitable));
      raced = first.index();
      // The connection is closed and forgotten, not left to the server.
      closed_after_race = co_await Eventually([&] { return silent.closed == 1; });
      // The same through a cancellation slot of one's own, with the reason given.
      asio::co_spawn(io, c.Get(silent.url()),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<Response> r) { signalled = std::move(r); }));
      co_await Eventually([&] { return silent.accepted == 2; });
      signal.emit(asio::cancellation_type::terminal);
      co_await Eventually([&] { return signalled && silent.closed == 2; });
      silent.Stop();
    }, asio::detached);
    io.run();
  }
  EXPECT_EQ(raced, 1u);
  EXPECT_TRUE(closed_after_race);
  ASSERT_TRUE(signalled);
  ASSERT_FALSE(*signalled);
  EXPECT_EQ(signalled->error().text(), "operation canceled");
  EXPECT_EQ(OpenDescriptors(), before);
}

// Answers one request per connection as if keeping it, then hangs up while it is idle.
class OneShotServer {
 public:
  explicit OneShotServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/once"; }
  void Stop() { acceptor_.close(); }

  int accepted = 0, hung_up = 0;

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), Answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Answer(asio::ip::tcp::socket socket) {
    std::string in;
    char buf[4096];
    asio::error_code ec;
    while (!ec && in.find("\r\n\r\n") == std::string::npos) {
      std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      in.append(buf, n);
    }
    if (ec) co_return;
    static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(socket, asio::buffer(kReply), asio::redirect_error(asio::use_awaitable, ec));
    asio::steady_timer pause(socket.get_executor(), 20ms);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    socket.close();
    ++hung_up;
  }

  asio::ip::tcp::acceptor acceptor_;
};

// A kept connection the server drops while idle is noticed at the next send, which opens a
// fresh one; nothing of the dropped one lingers, whatever takes its descriptor number meanwhile.
TEST_F(HttpTest, DroppedIdleConnectionsAreReplaced) {
  std::size_t before = OpenDescriptors();
  std::vector<std::string> bodies;
  int accepted = 0;
  {
    asio::io_context io;
    OneShotServer server(io);
    Client c;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 4; ++i) {
        auto r = co_await c.Get(server.url());
        bodies.push_back(r ? r->body : r.error().text());
        co_await Eventually([&] { return server.hung_up == i + 1; });
        // Other sockets on the loop come and go, free to take the numbers curl let go of.
        asio::ip::tcp::socket other(io);
        other.open(asio::ip::tcp::v4());
        auto interleaved = co_await c.Get(at("/k?body=1"));
        bodies.push_back(interleaved ? interleaved->body : interleaved.error().text());
      }
      accepted = server.accepted;
      server.Stop();
    }, asio::detached);
    io.run();
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "1", "ok", "1", "ok", "1", "ok", "1"}));
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(HttpTest, HungRequestHoldsNoOther) {
  std::vector<std::string> order;
  asio::io_context io;
  SilentServer silent(io);
  Client c;
  asio::cancellation_signal hang;
  asio::co_spawn(io, c.Get(silent.url()), asio::bind_cancellation_slot(hang.slot(), [&](std::exception_ptr, Result<Response> r) {
                   order.push_back(r ? "hung: replied" : "hung: " + r.error().text());
                 }));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = co_await (c.Get(at("/a?sleep=100&body=a")) && c.Get(at("/b?body=b")));
    order.push_back(a ? a->body : a.error().text());
    order.push_back(b ? b->body : b.error().text());
    order.push_back("accepted " + std::to_string(silent.accepted));
    hang.emit(asio::cancellation_type::terminal);
    silent.Stop();
  }, asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "accepted 1", "hung: operation canceled"}));
}

TEST_F(HttpTest, TransfersToOneOriginWaitTheirTurn) {
  constexpr std::size_t kRunning = multi::Driver::kTransfersPerOrigin;
  asio::io_context io;
  SilentServer silent(io);
  Client c;
  std::vector<asio::cancellation_signal> stop(kRunning + 2);
  std::vector<std::optional<Result<Response>>> done(kRunning + 2);
  for (std::size_t i = 0; i < stop.size(); ++i) {
    asio::co_spawn(io, c.Get(silent.url()), asio::bind_cancellation_slot(stop[i].slot(), [&, i](std::exception_ptr, Result<Response> r) {
                     done[i] = std::move(r);
                   }));
  }
  int connected_while_full = 0, connected_after_one_left = 0;
  std::optional<Result<Response>> timed;
  std::string other;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await Eventually([&] { return silent.accepted == static_cast<int>(kRunning); });
    // A request with a time limit waits its turn and runs out of time without connecting.
    timed = co_await c.WithTimeout(200ms).Get(silent.url());
    // Another origin is not held up.
    auto r = co_await c.Get(at("/o?body=other"));
    other = r ? r->body : r.error().text();
    connected_while_full = silent.accepted;
    // A waiting request that is cancelled leaves at once.
    stop[kRunning].emit(asio::cancellation_type::terminal);
    co_await Eventually([&] { return done[kRunning].has_value(); });
    // A running one that ends gives its turn to the next in line.
    stop[0].emit(asio::cancellation_type::terminal);
    co_await Eventually([&] { return silent.accepted == static_cast<int>(kRunning) + 1; });
    connected_after_one_left = silent.accepted;
    for (auto& s : stop) s.emit(asio::cancellation_type::terminal);
    co_await Eventually([&] { return std::ranges::all_of(done, [](auto& d) { return d.has_value(); }); });
    silent.Stop();
  }, asio::detached);
  io.run();
  EXPECT_EQ(connected_while_full, static_cast<int>(kRunning));
  ASSERT_TRUE(timed);
  ASSERT_FALSE(*timed);
  EXPECT_EQ(timed->error().text(), "timed out");
  EXPECT_EQ(other, "other");
  ASSERT_TRUE(done[kRunning] && !*done[kRunning]);
  EXPECT_EQ(done[kRunning]->error().text(), "operation canceled");
  EXPECT_EQ(connected_after_one_left, static_cast<int>(kRunning) + 1);
  EXPECT_EQ(silent.accepted, static_cast<int>(kRunning) + 1);
}

TEST_F(HttpTest, LoopDestroyedWithTransfersInFlight) {
  std::size_t before = OpenDescriptors();
  {
    asio::io_context io;
    SilentServer silent(io);
    Client c;
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, c.Get(silent.url()), asio::detached);
    asio::co_spawn(io, c.Post(at("/slow?sleep=2000"), "text/plain", "x"), asio::detached);
    io.run_for(300ms);
    EXPECT_EQ(silent.accepted, 3);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(HttpTest, DefaultClientIsShared) {
  EXPECT_EQ(&DefaultClient(), &DefaultClient());
  auto res = RunSync(DefaultClient().Post(at("/d?body=ok"), "application/x-www-form-urlencoded", "a=1&b=2"));
  ASSERT_TRUE(res);
  auto rec = peer().Last();
  EXPECT_EQ(rec.Values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(rec.body, "a=1&b=2");
}

// Proxied requests go to the proxy peer in absolute form; direct ones reach the target peer
// through a connect-to mapping (a mapping would itself be tunnelled through a proxy).
TEST(HttpProxyTest, ProxiesFromTheEnvironment) {
  Peer proxy, target;
  proxy.AnswerByQuery();
  target.AnswerByQuery();
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  Options direct{.connect_to = {"example.test:80:127.0.0.1:" + std::to_string(target.port())}};
  ScopedEnv h1("HTTP_PROXY", proxy_url.c_str()), h2("http_proxy", nullptr), n1("NO_PROXY", nullptr),
      n2("no_proxy", nullptr);
  {
    auto res = RunSync(Client().Get("http://example.test/x?body=1"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(proxy.Last().target, "http://example.test/x?body=1");
    // Per client: no proxy.
    ASSERT_TRUE(RunSync(Client(direct).WithoutProxy().Get("http://example.test/y?body=1")));
    EXPECT_EQ(target.Last().target, "/y?body=1");
    // Loopback never goes through a proxy.
    ASSERT_TRUE(RunSync(Client().Get(target.Base() + "/z?body=1")));
    EXPECT_EQ(target.Last().target, "/z?body=1");
    EXPECT_TRUE(proxy.Take().empty());
  }
  for (const char* no_proxy : {"example.test", ".test", "other.test, *.test", "EXAMPLE.test:80", "*"}) {
    ScopedEnv n("NO_PROXY", no_proxy);
    ASSERT_TRUE(RunSync(Client(direct).Get("http://example.test/w?body=1"))) << no_proxy;
    EXPECT_EQ(target.Last().target, "/w?body=1") << no_proxy;
  }
  {
    ScopedEnv n("NO_PROXY", "ample.test,example.test:8080,.example.test");
    auto res = RunSync(Client().Get("http://example.test/v?body=1"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(proxy.Last().target, "http://example.test/v?body=1");
  }
}

class HttpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<Peer>(true, std::vector<std::string>{"api.fixed.test"});
    peer_->AnswerByQuery();
  }
  static void TearDownTestSuite() { peer_.reset(); }
  static std::unique_ptr<Peer> peer_;
};
std::unique_ptr<Peer> HttpTlsTest::peer_;

TEST_F(HttpTlsTest, UnknownAuthorityIsRejected) {
  ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", nullptr);
  auto res = RunSync(Client().Get("https://user:secret@127.0.0.1:" + std::to_string(peer_->port()) + "/x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "certificate rejected: unable to get local issuer certificate");
}

TEST_F(HttpTlsTest, CertFileFromTheEnvironmentIsTrusted) {
  ScopedEnv f("SSL_CERT_FILE", peer_->Certificates().ca_file.c_str());
  Client c;
  auto res = RunSync(c.Get(peer_->Base() + "/x?body=secure"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "secure");
  // The name must match too.
  std::string port = std::to_string(peer_->port());
  Client wrong(Options{.connect_to = {"wrong.test:" + port + ":127.0.0.1:" + port}});
  auto bad = RunSync(wrong.Get("https://wrong.test:" + port + "/x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("certificate rejected: ")) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("wrong.test"), std::string::npos);
}

TEST_F(HttpTlsTest, CertDirFromTheEnvironmentIsTrusted) {
  const auto& ca = peer_->Certificates();
  std::string dir = ca.dir + "/hashed";
  ASSERT_EQ(std::system(("mkdir -p " + dir + " && cp " + ca.ca_file + " " + dir + "/ca.pem && openssl rehash " + dir +
                         " >/dev/null 2>&1").c_str()),
            0);
  ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", dir.c_str());
  auto res = RunSync(Client().Get(peer_->Base() + "/x?body=dir"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "dir");
}

TEST_F(HttpTlsTest, FixedHostReachedThroughTheTestSeam) {
  ScopedEnv f("SSL_CERT_FILE", nullptr);
  Client c(Options{.connect_to = {"api.fixed.test:443:127.0.0.1:" + std::to_string(peer_->port())},
                   .extra_ca_file = peer_->Certificates().ca_file});
  auto res = RunSync(c.Get("https://api.fixed.test/v1?body=fixed"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "fixed");
  auto rec = peer_->Last();
  EXPECT_EQ(rec.Header("Host").value_or(""), "api.fixed.test");
  // The default client knows nothing of the test authority.
  EXPECT_FALSE(RunSync(Client().Get(peer_->Base() + "/x")));
}

// Clients with other authorities share a loop but not its verified connections.
TEST_F(HttpTlsTest, ExtraAuthoritiesDoNotLendTheirConnections) {
  ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", nullptr);
  Client trusting(Options{.extra_ca_file = peer_->Certificates().ca_file}), plain_client;
  auto [trusted, plain] = RunSync([&]() -> asio::awaitable<std::pair<Result<Response>, Result<Response>>> {
    auto a = co_await trusting.Get(peer_->Base() + "/x?body=1");
    auto b = co_await plain_client.Get(peer_->Base() + "/x?body=1");
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(trusted) << trusted.error().text();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "certificate rejected: unable to get local issuer certificate");
}

}  // namespace
}  // namespace brimlet::http
