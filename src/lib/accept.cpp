#include "lib/accept.hpp"
#include "base/async.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/url.hpp"

namespace brimlet::accept {

namespace {

// The errno an accept failed with; 0 for any other kind of failure.
int ErrnoOf(const std::error_code& ec) {
  return ec.category() == asio::system_category() || ec.category() == std::system_category() ? ec.value() : 0;
}

}  // namespace

std::string Reason(const std::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error Listen(asio::ip::tcp::acceptor& acceptor, std::string_view addr) {
  using asio::ip::tcp;
  auto fail = [&](std::string_view step, const asio::error_code& ec) {
    return Error::New(fmt::format("listen tcp {}: {}: {}", addr, step, Reason(ec)));
  };
  auto hp = url::SplitHostPort(addr);
  if (!hp) return Error::New(fmt::format("listen tcp {}: {}", addr, hp.error().text()));
  const std::string number = hp->port.empty() ? "0" : hp->port;
  if (number.find_first_not_of("0123456789") == std::string::npos && (number.size() > 5 || std::stoi(number) > 65535))
    return Error::New(fmt::format("listen tcp {}: address {}: invalid port", addr, number));

  asio::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  auto results = resolver.resolve(hp->host, number, tcp::resolver::passive, ec);
  if (ec) return fail("lookup", ec);
  std::optional<tcp::endpoint> chosen;
  if (hp->host.empty()) {
    for (const auto& r : results)
      if (r.endpoint().address().is_v6()) chosen = r.endpoint();
  }
  if (!chosen) {
    for (const auto& r : results)
      if (!chosen || (r.endpoint().address().is_v4() && !chosen->address().is_v4())) chosen = r.endpoint();
  }
  if (!chosen) return Error::New(fmt::format("listen tcp {}: no suitable address found", addr));

  auto try_open = [&](const tcp::endpoint& ep) -> Error {
    asio::error_code e;
    acceptor.open(ep.protocol(), e);
    if (e) return fail("socket", e);
    acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), e);
    acceptor.bind(ep, e);
    if (e) {
      acceptor.close();
      return fail("bind", e);
    }
    acceptor.listen(tcp::acceptor::max_listen_connections, e);
    if (!e) acceptor.non_blocking(true, e);
    if (e) {
      acceptor.close();
      return fail("listen", e);
    }
    return {};
  };
  Error err = try_open(*chosen);
  if (!err.ok() && hp->host.empty() && chosen->address().is_v6()) err = try_open(tcp::endpoint(tcp::v4(), chosen->port()));
  return err;
}

bool IsTemporary(const std::error_code& ec) {
  switch (ErrnoOf(ec)) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO:
      return true;
    default:
      return false;
  }
}

bool IsOutOfDescriptors(const std::error_code& ec) {
  const int e = ErrnoOf(ec);
  return e == EMFILE || e == ENFILE;
}

asio::awaitable<bool> Backoff::After(const std::error_code& ec,
                                     const std::function<void(std::chrono::milliseconds)>& report) {
  if (!IsTemporary(ec)) co_return false;
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMost);
  if (report) report(delay_);
  timer_.expires_after(delay_);
  (void)co_await timer_.async_wait(async::kTuple);
  co_return true;
}

}  // namespace brimlet::accept
