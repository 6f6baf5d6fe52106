#pragma once
// Errors are values: an Error is either empty (success) or holds an immutable
// detail object. Wrapping keeps the lower error reachable through cause().

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace brimlet {

class Error;

// The polymorphic payload behind an Error. Typed errors derive from it.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string text() const = 0;
  virtual Error cause() const;
  // Lets a typed error claim equality with a target (errors compared by kind or id).
  virtual bool matches(const ErrorDetail& target) const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // A plain error with the given text.
  static Error New(std::string text);
  // "context: cause" with the cause kept reachable.
  static Error Wrap(std::string_view context, Error cause);
  // The whole text given by the caller, the cause kept reachable (for texts that
  // place the lower error somewhere other than at the end).
  static Error WithCause(std::string text, Error cause);

  template <class T, class... A>
  static Error Make(A&&... args) {
    return Error(std::make_shared<const T>(std::forward<A>(args)...));
  }

  explicit operator bool() const = delete;
  bool ok() const noexcept { return detail_ == nullptr; }

  // The error text; empty for success.
  std::string text() const { return detail_ ? detail_->text() : std::string(); }
  Error cause() const;

  const ErrorDetail* detail() const noexcept { return detail_.get(); }

  // This error's own detail when it is of dynamic type T, else nullptr; causes are not looked at.
  template <class T>
  const T* Own() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  // The first error in the chain (this one, then its causes) of dynamic type T.
  template <class T>
  const T* As() const {
    for (Error e = *this; !e.ok(); e = e.cause()) {
      if (auto* t = e.Own<T>()) return t;
    }
    return nullptr;
  }

  // True when this error or one of its causes is target, or claims to match it.
  bool Is(const Error& target) const;

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }

// Formats with fmt syntax into a plain error.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace brimlet

template <>
struct fmt::formatter<brimlet::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const brimlet::Error& e, Ctx& ctx) const {
    std::string text = e.text();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
