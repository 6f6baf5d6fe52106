// The URL parser and writer: a URL that parses prints to a text that parses to the
// same URL and prints the same again; query text and host:port splitting.

#include "fuzz.hpp"
#include "lib/url.hpp"

using namespace brimlet;

namespace {

// Equal in every part that names something; the written path form may differ, and a
// relative path whose first segment holds a colon is written after "./".
bool SameURL(const url::URL& a, const url::URL& b) {
  const bool dotted = a.scheme.empty() && a.host.empty() && !a.user && b.path == "./" + a.path;
  return a.scheme == b.scheme && a.opaque == b.opaque && a.user == b.user && a.host == b.host &&
         (a.path == b.path || dotted) && a.force_query == b.force_query && a.raw_query == b.raw_query &&
         a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  if (auto u = url::Parse(in)) {
    const std::string printed = u->String();
    auto again = url::Parse(printed);
    FUZZ_CHECK(again);
    FUZZ_CHECK(SameURL(*u, *again));
    FUZZ_CHECK(again->String() == printed);
    (void)u->Hostname();
    (void)u->Port();
    // Query values print to a text that reads back to the same values.
    const url::Values q = u->Query();
    FUZZ_CHECK(url::ParseQuery(q.Encode()) == q);
  }
  for (auto mode : {url::Encoding::Path, url::Encoding::PathSegment, url::Encoding::QueryComponent,
                    url::Encoding::UserPassword, url::Encoding::Fragment}) {
    auto back = url::Unescape(url::Escape(in, mode), mode);
    FUZZ_CHECK(back && *back == in);
  }
  if (auto hp = url::SplitHostPort(in)) {
    auto again = url::SplitHostPort(url::JoinHostPort(hp->host, hp->port));
    FUZZ_CHECK(again && again->host == hp->host && again->port == hp->port);
  }
  return 0;
}
