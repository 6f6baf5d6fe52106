#pragma once
// Routing: a TOML file of routes, each with conditions on the message and the targets it goes to.
//
//   [[route]]
//   match = "alerts@*"             # recipient: a whole address, a local part, or a pattern with "*"
//   from = "nas@lan"               # sender (MAIL FROM), the same forms
//   subject = "backup (failed|ok)" # an RE2 pattern searched in the decoded subject, without case
//   url_file = "/etc/brimlet/chat" # or url = "…", or url_credential = "chat" (credentials dir)
//   urls = ["ntfy://…", "…"]       # more targets (also url_files, url_credentials)
//   continue = true                # go on to the next routes after this one
//   priority = "mail"              # pass the mail's level ("mail"), or this one ("high", "normal", "low")
//   min_priority = "normal"        # hold only for mail at or above this level
//   title = "{{.subject}}"         # optional templates over subject, from, to, body, date
//   body = "{{.from}}: {{.body}}"
//
// Routes are tried in file order; per recipient, the first that holds wins (and with
// "continue" the next ones that hold as well).

#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dispatch/contract/types.hpp"
#include "lib/template.hpp"

namespace re2 {
class RE2;
}

namespace brimlet::mail {

// One notification URL of a route.
struct RouteTarget {
  std::string url;     // a secret: never printed
  int line = 0;        // where its url, urls, url_file… is
  types::Takes takes;  // what the URL's target takes besides the text, as told by Describe
  std::string ref;     // how a kept delivery names it: from the route's conditions, never the URL
};

enum class PassPriority : std::uint8_t { kNone, kMail, kFixed };

struct Route {
  std::string match;  // recipient pattern as written; empty: any recipient
  std::string from;   // sender pattern as written; empty: any sender
  std::string subject;                   // the pattern as written; empty: any subject
  std::shared_ptr<const re2::RE2> subjectRE;  // compiled without case, unless it says otherwise
  std::vector<RouteTarget> targets;
  bool next = false;  // "continue": matching goes on after this route
  PassPriority passPriority = PassPriority::kNone;
  types::Priority priority = types::Priority::Normal;  // with kFixed
  std::optional<types::Priority> minPriority;
  std::optional<tmpl::Template> title;
  std::optional<tmpl::Template> body;
  int line = 0;  // where the route starts in the file

  // The level the route passes to its targets for mail at level `mail`; nullopt: none.
  std::optional<types::Priority> Passes(types::Priority mail) const;
};

// What the headers of a message tell the routes.
struct MailFacts {
  std::string subject;  // decoded
  types::Priority priority = types::Priority::Normal;
};

// What a route's conditions look at. Without the message (at RCPT), conditions on its
// subject and priority are taken to hold.
struct Facts {
  std::string_view from;
  std::string_view recipient;
  const MailFacts* mail = nullptr;
};

class Routes {
 public:
  // Reads and checks a routes file. Errors name the file, the line and the problem, never a value.
  static Result<Routes> Load(const std::string& path);
  // The same for text already read; name is used in error texts.
  static Result<Routes> Parse(std::string_view text, std::string_view name);

  // The routes that take a recipient: the first that holds, and after one with "continue"
  // the next that hold, in file order.
  std::vector<const Route*> Select(const Facts& facts) const;
  const std::vector<Route>& all() const { return routes_; }
  // Whether some route looks at the subject or the priority, which need the message's headers.
  bool ReadsHeaders() const { return readsHeaders_; }
  // The target a kept delivery's reference names, or nullptr.
  const RouteTarget* Find(std::string_view ref) const;
  // Records what each target takes, asked once per target when the routes are loaded.
  void Describe(const std::function<types::Takes(std::string_view url)>& takesOf);

 private:
  std::vector<Route> routes_;
  bool readsHeaders_ = false;
};

// The error that stops a start (or a reload) at the first route URL whose service refuses it,
// naming the file and the line, never the URL; nullopt when every URL reads.
std::optional<std::string> FirstBadURL(const Routes& routes, std::string_view path);

// The level a mail's headers give: X-Priority (1-2 high, 3 normal, 4-5 low), else Importance
// (high, normal, low), else Priority (urgent, normal, non-urgent); normal when none says.
types::Priority PriorityOf(std::string_view xPriority, std::string_view importance, std::string_view priority);

// Whether pattern matches address: with an "@" against the whole address, without one
// against the local part; "*" stands for any run of characters; case is ignored.
bool MatchRecipient(std::string_view pattern, std::string_view address);

}  // namespace brimlet::mail
