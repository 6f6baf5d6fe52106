#pragma once
// A service that keeps a configuration of type C and talks HTTP through one client,
// which tests replace to reach a server of their own. Each service checks the status
// itself: the rules differ from service to service.

#include <memory>
#include <string>
#include <string_view>

#include "dispatch/services/standard/service.hpp"
#include "lib/jsonclient/jsonclient.hpp"
#include "lib/http.hpp"
#include "lib/json.hpp"

namespace brimlet::standard {

// POSTs body written as compact JSON with "Content-Type: application/json".
asio::awaitable<Result<http::Response>> postJSONOn(const http::Client& client, std::string_view address,
                                                   const json::Value& body);
// POSTs the form, encoded, with "Content-Type: application/x-www-form-urlencoded".
asio::awaitable<Result<http::Response>> postFormOn(const http::Client& client, std::string_view address,
                                                   const url::Values& form);

template <class C>
class HTTPService : public ConfigService<C> {
 public:
  void SetHTTPClient(const http::Client& client) override { client_ = client; }

 protected:
  // POSTs body written as compact JSON with "Content-Type: application/json".
  asio::awaitable<Result<http::Response>> postJSON(std::string_view address, const json::Value& body) const {
    return postJSONOn(client_, address, body);
  }
  // POSTs the form, encoded, with "Content-Type: application/x-www-form-urlencoded".
  asio::awaitable<Result<http::Response>> postForm(std::string_view address, const url::Values& form) const {
    return postFormOn(client_, address, form);
  }
  // A JSON client on the same HTTP client; its headers are this caller's own.
  std::unique_ptr<jsonclient::Client> jsonClient() const { return jsonclient::NewWithHTTPClient(client_); }

  http::Client client_ = http::DefaultClient();
};

}  // namespace brimlet::standard
