/*
 * Implements `routes test`. It parses flags into a sender, recipients and mail facts (subject, and
 * a priority from the priority headers), then loads and checks the routes file. For each recipient
 * it prints every chosen route's targets with their scheme and line, and the priority that route
 * lets through.
 */
#include "cli/routes.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/url.hpp"
#include "mail/routes.hpp"

namespace brimlet::cli {

namespace {

constexpr const char* kRoutesUsage =
    "usage: brimlet routes test FILE --from ADDRESS --to ADDRESS [--to ADDRESS...] [--subject TEXT] "
    "[--header 'Name: value'...]\n";

// An unparsable URL shows as "?" so that the rest of the listing still prints.
std::string SchemeOf(const std::string& url) {
  auto parsed = url::Parse(url);
  return parsed ? parsed->scheme : std::string("?");
}

}  // namespace

Outcome Routes(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "test") return {2, "", kRoutesUsage};
  const std::string& path = args[1];
  std::string from;
  std::vector<std::string> to;
  mail::MailFacts mail;
  std::string xPriority, importance, priority;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Every flag takes a value, so a flag left at the end without one is a usage error.
    if (i + 1 >= args.size()) return {2, "", kRoutesUsage};
    const std::string& value = args[++i];
    if (flag == "--from") {
      from = value;
    } else if (flag == "--to") {
      to.push_back(value);
    } else if (flag == "--subject") {
      mail.subject = value;
    } else if (flag == "--header") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) return {2, "", kRoutesUsage};
      // Header names are trimmed and lower-cased, so "X-Priority: 1" gives name "x-priority" and
      // value "1"; headers with other names are ignored.
      const std::string name = text::AsciiLower(text::TrimSpace(value.substr(0, colon)));
      const std::string v = text::TrimSpace(value.substr(colon + 1));
      // A repeated header, or a Subject header alongside --subject, keeps the value that comes
      // last in the arguments.
      if (name == "x-priority") xPriority = v;
      else if (name == "importance") importance = v;
      else if (name == "priority") priority = v;
      else if (name == "subject") mail.subject = v;
    } else {
      return {2, "", kRoutesUsage};
    }
  }
  if (to.empty()) return {2, "", kRoutesUsage};
  // Combined only after every argument has been read, so all three priority headers are seen
  // together whatever their order.
  mail.priority = mail::PriorityOf(xPriority, importance, priority);

  // The same checks, and the same words, as the relay's at start.
  auto routes = mail::Routes::Load(path);
  if (!routes) return {1, "", routes.error().text() + "\n"};
  if (auto bad = mail::FirstBadURL(*routes, path)) return {1, "", *bad + "\n"};

  // An empty sender prints as <>, the null reverse path.
  std::string out = fmt::format("mail from {} at priority {}\n", from.empty() ? "<>" : from, types::String(mail.priority));
  for (const auto& rcpt : to) {
    const auto chosen = routes->Select({.from = from, .recipient = rcpt, .mail = &mail});
    if (chosen.empty()) {
      out += fmt::format("{}: no route (the notification URL, or dropped without one)\n", rcpt);
      continue;
    }
    for (const mail::Route* r : chosen) {
      // Computed once per route and printed with each of its targets; without a value the line
      // shows "none".
      const auto passed = r->Passes(mail.priority);
      for (const auto& t : r->targets) {
        out += fmt::format("{}: route at line {}: {} (line {}), priority {}\n", rcpt, r->line, SchemeOf(t.url), t.line,
                           passed ? types::String(*passed) : "none");
      }
    }
  }
  return {0, out, ""};
}

}  // namespace brimlet::cli
