/*
 * Implements the client declared in the header. A private client class holds an HTTP client, a
 * header set seeded with the JSON content type, and an indent string. Get and Post both pass every
 * reply through parseResponse. That function turns an error status, a body read failure,
 * unparsable JSON or a decode failure into a jsonclient Error carrying the status code and raw
 * body, which ErrorResponse and ErrorBody later unwrap. The factory functions differ only in the
 * HTTP client and the lifetime they give, and the free Post forwards to the shared default.
 */
#include "lib/jsonclient/jsonclient.hpp"

#include <fmt/format.h>

#include "base/immortal.hpp"

namespace brimlet::jsonclient {

std::string Error::String() const {
  // The underlying failure's text wins; only an Error built without one falls back to the status
  // code, for example "unknown error (HTTP 502)".
  if (!err.ok()) return err.text();
  return fmt::format("unknown error (HTTP {})", StatusCode);
}

namespace {

class client final : public Client {
 public:
  explicit client(http::Client http_client) : httpClient(std::move(http_client)) {
    headers.Set("Content-Type", "application/json");
  }

  bool ErrorResponse(const brimlet::Error& err, Response response) const override {
    // Own<Error> yields null unless err carries a jsonclient Error, so transport failures answer
    // false without touching response.
    const auto* e = err.Own<Error>();
    if (e == nullptr) return false;
    auto v = json::Parse(e->Body);
    if (!v) return false;
    // A body that parses as JSON but does not decode into the caller's type also answers false.
    return response(*v).ok();
  }

  asio::awaitable<brimlet::Error> Get(std::string_view url, Response response) const override {
    // Goes straight to the HTTP client, so neither the stored headers nor the Content-Type set in
    // the constructor are sent.
    auto reply = co_await httpClient.Get(std::string(url));
    if (!reply) co_return reply.error();
    co_return parseResponse(*reply, response);
  }

  http::Header& Headers() override { return headers; }
  const http::Header& Headers() const override { return headers; }

  asio::awaitable<brimlet::Error> Post(std::string_view url, const Request& request,
                                       Response response) const override {
    std::string body;
    if (request.is_text()) {
      body = request.text();
    } else {
      auto text = json::Write(request.value(), {.layout = json::Layout::Indented, .indent = indent});
      if (!text) co_return brimlet::Error::Wrap("error creating payload", text.error());
      body = std::move(*text);
    }
    auto req = http::NewRequest("POST", url, std::move(body));
    if (!req) co_return brimlet::Error::Wrap("error creating request", req.error());
    // Only the first value of each header is copied onto the request.
    for (const auto& [name, values] : headers.map()) {
      if (!values.empty()) req->header.Set(name, values.front());
    }
    auto reply = co_await httpClient.Do(std::move(*req));
    if (!reply) co_return brimlet::Error::Wrap("error sending payload", reply.error());
    co_return parseResponse(*reply, response);
  }

 private:
  static brimlet::Error parseResponse(const http::Response& reply, Response response) {
    brimlet::Error failure;
    // Status is checked before the body, so a 404 with valid JSON is still a failure, and its body
    // reaches the caller only inside the returned Error.
    if (reply.status_code >= 400) {
      failure = brimlet::Error::New("got HTTP " + reply.status);
    } else if (!reply.body_error.ok()) {
      failure = reply.body_error;
    } else if (auto v = json::Parse(reply.body); !v) {
      failure = v.error();
    } else {
      failure = response(*v);
    }
    if (failure.ok()) return {};
    return brimlet::Error::Make<Error>(reply.status_code, reply.body, std::move(failure));
  }

  http::Client httpClient;
  http::Header headers;
  std::string indent;
};

}  // namespace

std::unique_ptr<Client> NewClient() { return std::make_unique<client>(http::DefaultClient()); }

std::unique_ptr<Client> NewWithHTTPClient(http::Client http_client) {
  return std::make_unique<client>(std::move(http_client));
}

const Client& DefaultClient() {
  // Immortal keeps the shared client for the whole process; only const access is handed out, so
  // the mutable Headers() cannot be reached through it.
  static const Immortal<client> shared(http::DefaultClient());
  return shared.get();
}

asio::awaitable<brimlet::Error> Post(std::string_view url, const Request& request, Response response) {
  co_return co_await DefaultClient().Post(url, request, response);
}

std::string ErrorBody(const brimlet::Error& err) {
  const auto* e = err.Own<Error>();
  return e ? e->Body : std::string();
}

}  // namespace brimlet::jsonclient
