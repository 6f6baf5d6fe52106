#pragma once
// Our HTTP client: requests with canonical headers and bodies of known length,
// redirects followed as a browser does, Basic authentication from the address,
// TLS against the system trust store, proxies from the environment. Requests run on
// the awaiting coroutine's executor, which must be an io_context's own (not a strand),
// and share that io_context's connections; an io_context that sends requests must be
// run by exactly one thread (see http_multi.hpp).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lib/throttle.hpp"
#include "lib/url.hpp"
#include "base/error.hpp"

namespace brimlet::http {

// "x-token" -> "X-Token". A name holding a byte that no header name may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of a status code ("Not Found"), or empty when unknown.
std::string_view StatusText(int code);

// Header map: canonical name to its values in order. Names are canonicalised on the way in.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // First value of the header, or empty.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }

  // The entries themselves; names put in directly are canonicalised when sent.
  Map& map() { return map_; }
  const Map& map() const { return map_; }
  bool operator==(const Header&) const = default;

 private:
  Map map_;
};

struct Request {
  std::string method = "GET";
  url::URL url;
  Header header;
  std::string body;  // sent with its length; also for POST, PUT and PATCH when empty
  // Overall limit for this request including redirects and reading the body; none when unset.
  std::optional<std::chrono::milliseconds> timeout;
  // Connect directly even when the environment names a proxy.
  bool no_proxy = false;
  // The reply's body is read and dropped, for callers that look only at the status.
  bool discard_body = false;
};

// A request with the method checked (an empty method means GET) and the address parsed.
// The error names the reason only, never the address.
Result<Request> NewRequest(std::string_view method, std::string_view address, std::string body = {});

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found": code and reason as received, or the standard phrase
  Header header;
  std::string body;  // at most 1 MiB
  // Set when the reply's head arrived but its body could not be read whole (or was longer
  // than 1 MiB); body holds what came.
  Error body_error;
  // The address that gave this reply, after redirects.
  url::URL url;
};

// Settings of a client. Production uses DefaultClient(); tests build a client with these
// to reach services whose public host is fixed.
struct Options {
  // CURLOPT_CONNECT_TO entries "host:port:connect-host:connect-port".
  std::vector<std::string> connect_to{};
  // A PEM file of certificate authorities trusted in addition to the system's.
  std::string extra_ca_file{};
};

// A client is a cheap handle on read-only settings; copies share them and are safe to use
// from many threads at once. A request honours the awaiting coroutine's cancellation slot
// (as an awaitable operator || with a timer triggers it): it leaves at once and fails with
// "operation canceled". Transport failures are reasons only ("connection refused",
// "timed out", "could not resolve host", "certificate rejected: ..."), never the address or
// any credential.
class Client {
 public:
  explicit Client(Options options = {});

  // The same settings, with a limit for every request sent through it (only one service sets one).
  Client WithTimeout(std::chrono::milliseconds limit) const;
  // The same settings, never using a proxy from the environment.
  Client WithoutProxy() const;
  // The same settings, reading and dropping every reply body (for services that look only at the status).
  Client StatusOnly() const;
  // The same settings, recording in throttle the waits that throttled replies ask for.
  Client WithThrottle(std::shared_ptr<Throttle> throttle) const;

  // Arguments and the client are taken by value: the task may outlive the caller's temporaries.
  asio::awaitable<Result<Response>> Do(Request request) const;
  asio::awaitable<Result<Response>> Get(std::string address) const;
  // A POST of body with the given content type (none when empty).
  asio::awaitable<Result<Response>> Post(std::string address, std::string content_type, std::string body) const;

  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
  bool no_proxy() const { return no_proxy_; }

  struct Settings;

 private:
  // Waits for the request's turn at its origin, holding little meanwhile, then runs it.
  static asio::awaitable<Result<Response>> Queue(Client client, Result<Request> request);
  // The exchanges of one request, redirects followed.
  static asio::awaitable<Result<Response>> Run(Client client, Request request,
                                               std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<const Settings> settings_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool no_proxy_ = false;
  bool discard_body_ = false;
  std::shared_ptr<Throttle> throttle_;
};

// The process-wide client: no overall time limit, proxies from the environment.
const Client& DefaultClient();

}  // namespace brimlet::http
