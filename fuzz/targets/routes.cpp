// The routes file: any text either loads or fails with an error that names no
// notification URL, even when the failure is on the URL's own line.

#include <cstdlib>

#include "fuzz.hpp"
#include "mail/routes.hpp"

using namespace brimlet;

namespace {

constexpr std::string_view kSecret = "zq7Secret";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Credential names then fail instead of reading files.
  ::unsetenv("CREDENTIALS_DIRECTORY");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  // A file name could be a device that never ends (or blocks): file sources are left out.
  if (in.find("file") != std::string_view::npos || in.find('\\') != std::string_view::npos) return 0;
  if (in.find(kSecret) != std::string_view::npos) return 0;

  if (auto routes = mail::Routes::Parse(in, "routes.toml")) {
    const mail::MailFacts mail{"subject", types::Priority::High};
    for (const auto& r : routes->all()) {
      FUZZ_CHECK((!r.match.empty() || !r.from.empty() || !r.subject.empty()) && !r.targets.empty() && r.line > 0);
      for (const auto& t : r.targets) FUZZ_CHECK(!t.url.empty() && routes->Find(t.ref) == &t);
      (void)routes->Select({.from = r.from, .recipient = r.match, .mail = &mail});
    }
  }

  // The same text with a route whose URL holds a marker, put in at a line the input
  // chooses: whatever goes wrong, the marker is not in the error.
  const std::size_t at = fuzz::TakeByte(in);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < at && cut < in.size(); ++i) {
    const std::size_t nl = in.find('\n', cut);
    cut = nl == std::string_view::npos ? in.size() : nl + 1;
  }
  const std::string text = std::string(in.substr(0, cut)) + "[[route]]\nmatch = \"a\"\nurl = \"generic://h/" +
                           std::string(kSecret) + "\"" + std::string(in.substr(cut));
  auto routes = mail::Routes::Parse(text, "routes.toml");
  if (!routes) FUZZ_CHECK(routes.error().text().find(kSecret) == std::string::npos);
  return 0;
}
