/*
 * Sorts accept failures by their errno and paces the retries. IsTemporary picks out the errors
 * worth trying again, and Backoff::After waits out a doubling delay before the caller accepts
 * again.
 */
#include "platform/accept.hpp"

#include <cerrno>

#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace brimlet::accept {

namespace {

// The errno an accept failed with; 0 for any other kind of failure.
int ErrnoOf(const std::error_code& ec) {
  // Only codes from a system category carry an errno. A code from any other category that has the
  // same number would otherwise match a case below by accident.
  return ec.category() == asio::system_category() || ec.category() == std::system_category() ? ec.value() : 0;
}

}  // namespace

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
  // The first temporary failure waits kFirst, and each later one doubles the delay, up to kMost.
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMost);
  if (report) report(delay_);
  // The wait's own error is discarded, so a cancelled timer still returns true.
  timer_.expires_after(delay_);
  (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return true;
}

}  // namespace brimlet::accept
