#pragma once
// Routing by recipient: a TOML file maps recipient addresses to notification URLs.
//
//   [[route]]
//   match = "alerts@*"            # a whole address, a local part, or a pattern with "*"
//   url_file = "/etc/brimlet/chat" # or url = "…", or url_credential = "chat" (credentials dir)
//   title = "{{.subject}}"         # optional templates over subject, from, to, body, date
//   body = "{{.from}}: {{.body}}"
//
// Routes are tried in file order; the first that matches a recipient wins.

#include <map>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dispatch/contract/types.hpp"
#include "lib/template.hpp"

namespace brimlet::mail {

struct Route {
  std::string match;  // as written; matched without regard to case
  std::string url;    // the notification URL (a secret: never printed)
  std::optional<tmpl::Template> title;
  std::optional<tmpl::Template> body;
  int line = 0;      // where the route starts in the file
  int url_line = 0;  // where its url, url_file or url_credential is
  types::Takes takes;  // what the URL's target takes besides the text, as told by Describe
};

class Routes {
 public:
  // Reads and checks a routes file. Errors name the file, the line and the problem, never a value.
  static Result<Routes> Load(const std::string& path);
  // The same for text already read; name is used in error texts.
  static Result<Routes> Parse(std::string_view text, std::string_view name);

  // The first route that matches the recipient (angle brackets allowed), or nullptr.
  const Route* Match(std::string_view recipient) const;
  const std::vector<Route>& all() const { return routes_; }
  // Records what each route's target takes, asked once per route when the routes are loaded.
  void Describe(const std::function<types::Takes(std::string_view url)>& takesOf);

 private:
  std::vector<Route> routes_;
};

// Whether pattern matches address: with an "@" against the whole address, without one
// against the local part; "*" stands for any run of characters; case is ignored.
bool MatchRecipient(std::string_view pattern, std::string_view address);

}  // namespace brimlet::mail
