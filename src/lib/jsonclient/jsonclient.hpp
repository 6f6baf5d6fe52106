#pragma once
// JSON over HTTP for the services: posts a request with the client's headers,
// decodes the reply, and on failure returns an Error that keeps the status code
// and the whole reply body so that a service can read its own error format.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>

#include "lib/http.hpp"
#include "lib/json.hpp"
#include "base/error.hpp"

namespace brimlet::jsonclient {

// The failure of a reply: its status code and body. The text is the underlying failure's,
// or "unknown error (HTTP %v)" without one.
class Error final : public ErrorDetail {
 public:
  Error(std::int64_t status_code, std::string body, brimlet::Error err)
      : StatusCode(status_code), Body(std::move(body)), err(std::move(err)) {}

  std::int64_t StatusCode;
  std::string Body;
  brimlet::Error err;

  std::string String() const;
  std::string text() const override { return String(); }
};

// A request body: a JSON value, written in the indented layout, or text sent byte for byte.
class Request {
 public:
  Request(json::Value value) : body_(std::move(value)) {}
  static Request Text(std::string bytes) { return Request(Raw{std::move(bytes)}); }

  bool is_text() const { return std::holds_alternative<Raw>(body_); }
  const std::string& text() const { return std::get<Raw>(body_).bytes; }
  const json::Value& value() const { return std::get<json::Value>(body_); }

 private:
  struct Raw {
    std::string bytes;
  };
  explicit Request(Raw raw) : body_(std::move(raw)) {}
  std::variant<json::Value, Raw> body_;
};

// Where a reply is decoded: any field type json::Decode knows (a json::Value, or a record
// with a member table or FromJSON). It refers to the caller's object, which must outlive the call.
class Response {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, Response>)
  Response(T& out)
      : out_(&out), decode_([](const json::Value& v, void* o) { return json::Decode(v, *static_cast<T*>(o)); }) {}

  brimlet::Error operator()(const json::Value& v) const { return decode_(v, out_); }

 private:
  void* out_;
  brimlet::Error (*decode_)(const json::Value&, void*);
};

// What services hold.
class Client {
 public:
  virtual ~Client() = default;

  // True when err is an Error whose Body decodes as JSON into response.
  virtual bool ErrorResponse(const brimlet::Error& err, Response response) const = 0;
  // A plain GET (none of the client's headers) whose reply is decoded into response.
  virtual asio::awaitable<brimlet::Error> Get(std::string_view url, Response response) const = 0;
  // Headers put on every Post (the first value of each entry is sent).
  virtual http::Header& Headers() = 0;
  virtual const http::Header& Headers() const = 0;
  // POSTs request to url and decodes the reply into response.
  virtual asio::awaitable<brimlet::Error> Post(std::string_view url, const Request& request,
                                               Response response) const = 0;
};

// A client on the default HTTP client with the header "Content-Type: application/json".
std::unique_ptr<Client> NewClient();
// The same on the given HTTP client.
std::unique_ptr<Client> NewWithHTTPClient(http::Client http_client);

// Shared by every session; its headers must not be changed.
const Client& DefaultClient();

// Post of DefaultClient.
asio::awaitable<brimlet::Error> Post(std::string_view url, const Request& request, Response response);
// The Body of err when it is an Error, else empty.
std::string ErrorBody(const brimlet::Error& err);

}  // namespace brimlet::jsonclient
