#include "base/async.hpp"
#include "lib/jsonclient/jsonclient.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "peers/service_peer.hpp"

namespace brimlet::jsonclient {
namespace {

using Peer = testpeers::ServicePeer;

struct Reply {
  std::string message = "unchanged";
  std::int64_t code = 0;
};
brimlet::Error FromJSON(const json::Value& v, Reply& r) {
  return json::Members(v).Get("message", r.message).Get("code", r.code).Done();
}

class JsonClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<Peer>();
    peer_->AnswerByQuery();
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override { peer_->Take(); }

  // The peer's address answering with status and body.
  static std::string reply(int status, std::string_view body) {
    return peer_->Base() + "/api?status=" + std::to_string(status) + "&body=" + url::QueryEscape(body);
  }
  static std::unique_ptr<Peer> peer_;
};
std::unique_ptr<Peer> JsonClientTest::peer_;

TEST_F(JsonClientTest, PostsIndentedJsonWithOnlyContentTypeAdded) {
  auto c = NewClient();
  Reply r;
  json::Value payload = json::Value::MakeObject().Set("text", "<b>a & b</b>").Set("priority", 5);
  brimlet::Error err = async::RunSync(c->Post(reply(200, R"({"Message": "hi", "code": 3, "extra": true})"), payload, r));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(r.message, "hi");
  EXPECT_EQ(r.code, 3);
  auto rec = peer_->Last();
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.body, "{\n\"text\": \"\\u003cb\\u003ea \\u0026 b\\u003c/b\\u003e\",\n\"priority\": 5\n}");
  EXPECT_EQ(rec.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(rec.HeaderNames(), (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
}

TEST_F(JsonClientTest, TextIsSentByteForByte) {
  auto c = NewClient();
  std::string text = "plain \xff <text>\r\n";
  Reply r;
  ASSERT_TRUE(async::RunSync(c->Post(reply(200, "{}"), Request::Text(text), r)).ok());
  auto rec = peer_->Last();
  EXPECT_EQ(rec.body, text);
  EXPECT_EQ(rec.Values("Content-Type"), std::vector<std::string>{"application/json"});

  // A service that posts another kind of text replaces or removes the header first.
  c->Headers().Del("Content-Type");
  ASSERT_TRUE(async::RunSync(c->Post(reply(200, "{}"), Request::Text("a=1"), r)).ok());
  EXPECT_TRUE(peer_->Last().Values("Content-Type").empty());
}

TEST_F(JsonClientTest, HeadersSendTheirFirstValueInCanonicalForm) {
  auto c = NewClient();
  c->Headers().map()["access-token"] = {"first", "second"};
  c->Headers().Set("Content-Type", "application/json; charset=utf-8");
  json::Value out;
  ASSERT_TRUE(async::RunSync(c->Post(reply(200, "[1]"), json::Value::MakeObject(), out)).ok());
  EXPECT_EQ(out, json::Value(json::Array{1}));
  auto rec = peer_->Last();
  EXPECT_EQ(rec.Values("Access-Token"), std::vector<std::string>{"first"});
  EXPECT_EQ(rec.Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(rec.body, "{}");
}

TEST_F(JsonClientTest, EmptyObjectReplyLeavesTheRecordUnchanged) {
  Reply r;
  ASSERT_TRUE(async::RunSync(NewClient()->Post(reply(200, "{}"), json::Value::MakeObject().Set("a", 1), r)).ok());
  EXPECT_EQ(r.message, "unchanged");
  ASSERT_TRUE(async::RunSync(NewClient()->Post(reply(201, "null"), json::Value::MakeObject(), r)).ok());
  EXPECT_EQ(r.message, "unchanged");
}

TEST_F(JsonClientTest, EmptyReplyIsAnError) {
  Reply r;
  brimlet::Error err = async::RunSync(NewClient()->Post(reply(204, ""), json::Value::MakeObject(), r));
  ASSERT_FALSE(err.ok());
  const auto* e = err.As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 204);
  EXPECT_EQ(e->Body, "");
  EXPECT_EQ(err.text(), "unexpected end of JSON input");
}

TEST_F(JsonClientTest, ReplyThatIsNotJsonOrOfTheWrongShape) {
  auto c = NewClient();
  Reply r;
  brimlet::Error err = async::RunSync(c->Post(reply(200, "<html>"), json::Value::MakeObject(), r));
  ASSERT_TRUE(err.As<Error>());
  EXPECT_EQ(err.As<Error>()->Body, "<html>");
  EXPECT_TRUE(err.text().starts_with("invalid JSON")) << err.text();

  err = async::RunSync(c->Post(reply(200, R"({"code": "x"})"), json::Value::MakeObject(), r));
  ASSERT_TRUE(err.As<Error>());
  EXPECT_EQ(err.text(), "field code: cannot unmarshal string into a value of type integer");
}

TEST_F(JsonClientTest, ErrorStatusKeepsTheBodyForTheService) {
  auto c = NewClient();
  Reply r;
  std::string body = R"({"message": "no such token", "code": 40401})";
  brimlet::Error err = async::RunSync(c->Post(reply(404, body), json::Value::MakeObject(), r));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "got HTTP 404 Not Found");
  EXPECT_EQ(r.message, "unchanged");
  ASSERT_NE(err.As<Error>(), nullptr);
  EXPECT_EQ(err.As<Error>()->StatusCode, 404);
  EXPECT_EQ(err.As<Error>()->String(), "got HTTP 404 Not Found");

  Reply apiError;
  EXPECT_TRUE(c->ErrorResponse(err, apiError));
  EXPECT_EQ(apiError.message, "no such token");
  EXPECT_EQ(apiError.code, 40401);
  EXPECT_EQ(ErrorBody(err), body);

  brimlet::Error oops = async::RunSync(c->Post(reply(500, "oops"), json::Value::MakeObject(), r));
  EXPECT_EQ(oops.text(), "got HTTP 500 Internal Server Error");
  Reply none;
  EXPECT_FALSE(c->ErrorResponse(oops, none));
  EXPECT_EQ(ErrorBody(oops), "oops");

  brimlet::Error custom = async::RunSync(c->Post(reply(429, "{}") + "&reason=Slow%20Down", json::Value::MakeObject(), r));
  EXPECT_EQ(custom.text(), "got HTTP 429 Slow Down");
}

TEST_F(JsonClientTest, OtherErrorsAreNotJsonClientErrors) {
  auto c = NewClient();
  Reply r;
  brimlet::Error plain = brimlet::Error::New("something else");
  EXPECT_FALSE(c->ErrorResponse(plain, r));
  EXPECT_EQ(ErrorBody(plain), "");
  EXPECT_FALSE(c->ErrorResponse(brimlet::Error(), r));
  EXPECT_EQ(ErrorBody(brimlet::Error()), "");
}

TEST_F(JsonClientTest, RequestAndTransportFailures) {
  auto c = NewClient();
  Reply r;
  brimlet::Error err = async::RunSync(c->Post("http://user:secret@127.0.0.1:bad/", json::Value::MakeObject(), r));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.text().starts_with("error creating request: ")) << err.text();
  EXPECT_EQ(err.text().find("secret"), std::string::npos);
  EXPECT_EQ(err.As<Error>(), nullptr);

  err = async::RunSync(c->Post(peer_->Base() + "/x", json::Value::MakeObject().Set("n", std::nan("")), r));
  EXPECT_EQ(err.text(), "error creating payload: json: unsupported value: NaN");
  EXPECT_TRUE(peer_->Take().empty());

  err = async::RunSync(c->Post(peer_->Base() + "/x?close=1", json::Value::MakeObject(), r));
  EXPECT_EQ(err.text(), "error sending payload: server closed the connection without a reply");
  EXPECT_EQ(err.As<Error>(), nullptr);

  // Get returns the transport error as it is.
  err = async::RunSync(c->Get(peer_->Base() + "/x?close=1", r));
  EXPECT_EQ(err.text(), "server closed the connection without a reply");
}

TEST_F(JsonClientTest, UnreadableBodyBelow400) {
  Reply r;
  brimlet::Error err = async::RunSync(NewClient()->Post(peer_->Base() + "/p?partial=1&body=%7B", json::Value::MakeObject(), r));
  ASSERT_NE(err.As<Error>(), nullptr);
  EXPECT_EQ(err.As<Error>()->StatusCode, 200);
  EXPECT_EQ(err.As<Error>()->Body, "{");
  EXPECT_EQ(err.text(), "unexpected EOF");
}

TEST_F(JsonClientTest, GetSendsNoneOfTheHeaders) {
  auto c = NewClient();
  c->Headers().Set("Access-Token", "t");
  Reply r;
  ASSERT_TRUE(async::RunSync(c->Get(reply(200, R"({"message": "got"})"), r)).ok());
  EXPECT_EQ(r.message, "got");
  auto rec = peer_->Last();
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.HeaderNames(), (std::vector<std::string>{"Host", "User-Agent"}));

  brimlet::Error err = async::RunSync(c->Get(reply(403, "{}"), r));
  EXPECT_EQ(err.text(), "got HTTP 403 Forbidden");
}

TEST_F(JsonClientTest, ClientsOnAGivenHttpClientAndTheDefault) {
  auto c = NewWithHTTPClient(http::Client().WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_EQ(c->Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(c->Headers().size(), 1u);
  Reply r;
  brimlet::Error err = async::RunSync(c->Post(peer_->Base() + "/slow?sleep=3000", json::Value::MakeObject(), r));
  EXPECT_EQ(err.text(), "error sending payload: timed out");

  EXPECT_EQ(&DefaultClient(), &DefaultClient());
  EXPECT_EQ(DefaultClient().Headers().Get("Content-Type"), "application/json");
  ASSERT_TRUE(async::RunSync(Post(reply(200, R"({"message": "default"})"), json::Value::MakeObject().Set("a", json::Array{}), r)).ok());
  EXPECT_EQ(r.message, "default");
  EXPECT_EQ(peer_->Last().body, "{\n\"a\": []\n}");
}

TEST(JsonClientErrorTest, TextWithoutUnderlyingFailure) {
  Error e(502, "body", brimlet::Error());
  EXPECT_EQ(e.String(), "unknown error (HTTP 502)");
  EXPECT_EQ(e.text(), "unknown error (HTTP 502)");
  brimlet::Error wrapped = brimlet::Error::Make<Error>(400, "b", brimlet::Error::New("got HTTP 400 Bad Request"));
  EXPECT_EQ(wrapped.text(), "got HTTP 400 Bad Request");
}

}  // namespace
}  // namespace brimlet::jsonclient
