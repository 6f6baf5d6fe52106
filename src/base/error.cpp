/*
 * Backs Error with one concrete detail, TextError, which stores the finished text and an optional
 * cause; New, Wrap and WithCause differ in the text they build and whether they keep a cause.
 */
#include "base/error.hpp"

namespace brimlet {

namespace {

class TextError final : public ErrorDetail {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error ErrorDetail::cause() const { return {}; }

Error Error::New(std::string text) { return Make<TextError>(std::move(text), Error()); }

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Make<TextError>(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) { return Make<TextError>(std::move(text), std::move(cause)); }

Error Error::cause() const { return detail_ ? detail_->cause() : Error(); }

// An empty target matches only an empty error; otherwise the chain is walked from this error
// through its causes, accepting the same detail object or one whose matches accepts the target.
bool Error::Is(const Error& target) const {
  if (target.ok()) return !detail_;
  for (Error e = *this; !e.ok(); e = e.cause()) {
    if (e.detail_ == target.detail_) return true;
    if (e.detail_->matches(*target.detail_)) return true;
  }
  return false;
}

}  // namespace brimlet
