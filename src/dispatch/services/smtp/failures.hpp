#pragma once
// Failures: errors that carry a numeric id, compared by that id.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace brimlet::failures {

using FailureID = std::int64_t;

class Failure final : public ErrorDetail {
 public:
  Failure(std::string message, FailureID id, Error wrapped)
      : message_(std::move(message)), id_(id), wrapped_(std::move(wrapped)) {}

  std::string text() const override { return !wrapped_.ok() ? message_ + ": " + wrapped_.text() : message_; }
  Error cause() const override { return wrapped_; }
  bool matches(const ErrorDetail& target) const override {
    return typeid(target) == typeid(Failure) && static_cast<const Failure&>(target).id_ == id_;
  }
  FailureID ID() const { return id_; }
  const std::string& Message() const { return message_; }
  Error Unwrap() const { return wrapped_; }

 private:
  std::string message_;
  FailureID id_;
  Error wrapped_;
};

// With values, message is a printf-style format (%s %v %d %q %x); without, it is used as is.
Error Wrap(std::string message, FailureID id, Error wrapped, const std::vector<text::Arg>& values = {});

// The id of the first failure in err's chain, or -1.
FailureID IDOf(const Error& err);

}  // namespace brimlet::failures
