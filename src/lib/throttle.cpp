/*
 * Works out how long a throttling reply asks the sender to wait. RetryAfter reads the Retry-After
 * header, as whole seconds or an HTTP date measured from now, and a JSON "retry_after" in the
 * body, top-level or under "parameters", and keeps the longer. Each value goes through
 * FromSeconds, which drops negatives, NaN and anything over one day and rounds to milliseconds.
 */
#include "lib/throttle.hpp"

#include <ctime>

#include "base/text.hpp"
#include "lib/http.hpp"
#include "lib/json.hpp"

namespace brimlet::http {

namespace {

using std::chrono::milliseconds;

// The negated comparison also rejects NaN. Rounds to the nearest millisecond: 1.2345 s gives
// 1234.5 + 0.5, truncated to 1235 ms.
std::optional<milliseconds> FromSeconds(double seconds) {
  if (!(seconds >= 0) || seconds > 24 * 3600) return std::nullopt;
  return milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

// "120", or an IMF-fixdate ("Wed, 21 Oct 2026 07:28:00 GMT").
std::optional<milliseconds> FromHeader(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string v = text::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  // Only plain digits count as seconds; a sign or decimal point goes to the date branch and fails
  // there. More than six digits is refused before stod.
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    if (v.size() > 6) return std::nullopt;
    return FromSeconds(std::stod(v));
  }
  std::tm tm{};
  // The date must match the whole value with nothing after "GMT"; timegm reads the fields as UTC.
  const char* end = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  // A date already passed means wait zero, not "no answer".
  if (at <= now) return milliseconds(0);
  return FromSeconds(std::chrono::duration<double>(at - now).count());
}

std::optional<milliseconds> FromBody(std::string_view body) {
  // Only a body starting with '{' is parsed, so text and HTML bodies cost no JSON parse.
  if (body.empty() || body.front() != '{') return std::nullopt;
  auto doc = json::Parse(body);
  if (!doc) return std::nullopt;
  const json::Value* after = doc->Find("retry_after");
  if (after == nullptr) {
    if (const json::Value* parameters = doc->Find("parameters")) after = parameters->Find("retry_after");
  }
  if (after == nullptr || !after->is_number()) return std::nullopt;
  // Integers go through double so that every kind gets the same range checks; retry_after 2.5
  // gives 2500 ms.
  switch (after->kind()) {
    case json::Kind::Int: return FromSeconds(static_cast<double>(after->as_int()));
    case json::Kind::Uint: return FromSeconds(static_cast<double>(after->as_uint()));
    default: return FromSeconds(after->as_double());
  }
}

}  // namespace

std::optional<milliseconds> RetryAfter(const Response& reply, std::chrono::system_clock::time_point now) {
  if (reply.status_code != 429 && reply.status_code != 503) return std::nullopt;
  std::optional<milliseconds> wait;
  if (reply.header.Has("Retry-After")) wait = FromHeader(reply.header.Get("Retry-After"), now);
  // Both may be there (Discord rounds the header up): the longer is what the reply asks.
  if (auto body = FromBody(reply.body); body && (!wait || *body > *wait)) wait = body;
  // A 429 with no usable value waits one second; a 503 without one returns nothing.
  if (!wait && reply.status_code == 429) wait = milliseconds(1000);
  return wait;
}

}  // namespace brimlet::http
