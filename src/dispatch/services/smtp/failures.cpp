/*
 * Builds Failure errors from a message, an id and a cause, and reads the id back from any error.
 */
#include "dispatch/services/smtp/failures.hpp"

namespace brimlet::failures {

Error Wrap(std::string message, FailureID id, Error wrapped, const std::vector<text::Arg>& values) {
  // Formatting happens only when values are given, so a literal % in a message with no arguments
  // survives.
  if (!values.empty()) message = text::Sprintf(message, values);
  return Error::Make<Failure>(std::move(message), id, std::move(wrapped));
}

FailureID IDOf(const Error& err) {
  auto* f = err.As<Failure>();
  return f ? f->ID() : -1;
}

}  // namespace brimlet::failures
