/*
 * Reads and writes the teams URL, whose four connector identifiers must pass a format check, and
 * posts a MessageCard to the connector. A custom URL goes through ConfigFromWebhookURL, which
 * lifts the identifiers from the full address, then its query, and comes back as the teams URL
 * from GetURL. Send applies params to the stored configuration, then doSend builds the card and
 * the address from it.
 */
#include "dispatch/services/teams/teams.hpp"

#include <re2/re2.h>

#include "base/immortal.hpp"
#include "base/text.hpp"

namespace brimlet::services::teams {

namespace {

const re2::RE2& uuid4Pattern() {
  // Each pattern is compiled once, on the first call.
  static const Immortal<re2::RE2> pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return pattern.get();
}

const re2::RE2& hex32Pattern() {
  static const Immortal<re2::RE2> pattern("[A-Za-z0-9]{32}");
  return pattern.get();
}

const re2::RE2& webhookURLPattern() {
  // Four captures: 36 hex-or-dash characters, an @, another 36, then after one path segment of any
  // name, 32 hex digits and a last 36.
  static const Immortal<re2::RE2> pattern("([0-9a-f-]{36})@([0-9a-f-]{36})/[^/]+/([0-9a-f]{32})/([0-9a-f-]{36})");
  return pattern.get();
}

// The alternative ID is a secret of the connector: its value is never shown.
Error verifyWebhookParts(const std::string& group, const std::string& tenant, const std::string& altID,
                         const std::string& groupOwner) {
  // Checks in order and reports only the first part that fails.
  if (!re2::RE2::PartialMatch(group, uuid4Pattern())) return Errorf("first token part is invalid: '{}'", group);
  if (!re2::RE2::PartialMatch(tenant, uuid4Pattern())) return Errorf("second token part is invalid: '{}'", tenant);
  if (!re2::RE2::PartialMatch(altID, hex32Pattern())) return Error::New("third token part is invalid");
  if (!re2::RE2::PartialMatch(groupOwner, uuid4Pattern()))
    return Errorf("forth token part is invalid: '{}'", groupOwner);
  return {};
}

}  // namespace

std::string DocsURL(std::string_view path) {
  // One leading slash is dropped, so "/services/teams" and "services/teams" name the same page.
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  return fmt::format("https://brimlet.dev/docs/brimlet/v0.8/{}", path);
}

Error Config::SetURL(const url::URL& u) {
  std::string group, tenant, altID, groupOwner;
  // A password marks the older form; its username must hold exactly one @, so "G@T" gives group G
  // and tenant T.
  if (u.user && u.user->password_set) {
    // The older form: group@tenant:altID@groupOwner
    auto pieces = text::Split(u.user->username, "@");
    if (pieces.size() != 2) return Error::New("invalid URL format");
    group = pieces[0];
    tenant = pieces[1];
    altID = u.user->password;
    groupOwner = u.Hostname();
  } else {
    auto path = text::Split(u.path, "/");
    // The path "/A/O" splits into "", "A", "O"; dropping the empty first piece leaves altID A and
    // groupOwner O. Missing pieces stay empty and fail the check.
    if (!path.empty() && path.front().empty()) path.erase(path.begin());
    group = u.user ? u.user->username : "";
    tenant = u.Hostname();
    if (path.size() > 0) altID = path[0];
    if (path.size() > 1) groupOwner = path[1];
  }
  if (Error err = verifyWebhookParts(group, tenant, altID, groupOwner); !err.ok()) return Error::Wrap("invalid URL format", err);
  // The identifiers change only after all four pass; a failing query still comes after they are
  // set.
  Group = std::move(group);
  Tenant = std::move(tenant);
  AltID = std::move(altID);
  GroupOwner = std::move(groupOwner);
  return format::ApplyQuery(*this, u.Query());
}

url::URL Config::GetURL() const {
  url::URL u;
  // Always the newer form, so a URL read in the older form is written back in the newer one.
  u.scheme = "teams";
  u.user = url::Userinfo::User(Group);
  u.host = Tenant;
  u.path = "/" + AltID + "/" + GroupOwner;
  u.raw_query = format::QueryOf(*this);
  return u;
}

Error Config::SetFromWebhookURL(std::string_view webhookURL) {
  std::string group, tenant, altID, groupOwner;
  if (!re2::RE2::PartialMatch(webhookURL, webhookURLPattern(), &group, &tenant, &altID, &groupOwner)) {
    return Error::New("invalid webhook URL format");
  }
  Group = std::move(group);
  Tenant = std::move(tenant);
  AltID = std::move(altID);
  GroupOwner = std::move(groupOwner);
  return {};
}

Result<Config> ConfigFromWebhookURL(const url::URL& u) {
  Config config;
  // Here the host is the address's own, unlike the teams URL, where the host is the tenant.
  config.Host = u.host;
  if (Error err = config.SetFromWebhookURL(u.String()); !err.ok()) return Fail(std::move(err));
  return config;
}

Result<url::URL> Service::GetConfigURLFromCustom(const url::URL& customURL) {
  auto config = ConfigFromWebhookURL(customURL);
  if (!config) return Fail(config.error());
  // Applied after the address is read, so a host key in the query wins over the address host.
  if (Error err = format::ApplyQuery(*config, customURL.Query()); !err.ok()) return Fail(std::move(err));
  return config->GetURL();
}

std::string buildWebhookURL(std::string_view host, const Config& config) {
  // Example: "outlook.office.com" gives the path "webhook", any other host "webhookb2".
  std::string_view segment = host == defaultHost ? "webhook" : "webhookb2";
  return fmt::format("https://{}/{}/{}@{}/IncomingWebhook/{}/{}", host, segment, config.Group, config.Tenant,
                     config.AltID, config.GroupOwner);
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // Params change the stored configuration; a bad one does not stop the send.
  if (Error err = updateConfig(params); !err.ok()) Logf("Failed to update params: {}", err.text());
  co_return co_await doSend(message);
}

asio::awaitable<Error> Service::doSend(std::string_view message) const {
  payload card;
  // Each line becomes a section; an empty line gives a section whose text is left out of the JSON.
  for (auto& line : text::Split(message, "\n")) card.Sections.push_back({.Text = std::move(line)});
  card.Title = config().Title;
  card.ThemeColor = config().Color;
  card.Summary = config().Title;
  // Without a title, the summary is the first line's first 21 bytes.
  if (card.Summary.empty() && !card.Sections.empty())
    card.Summary = card.Sections.front().Text.substr(0, summaryLength);

  std::string host = config().Host;
  if (host.empty()) {
    Logf("Warning: No host specified, update your Teams URL: {}", DocsURL("services/teams"));
    host = defaultHost;
  }
  auto res = co_await standard::postJSONOn(client_.StatusOnly(), buildWebhookURL(host, config()), json::ToJSON(card));
  if (!res) co_return Error::New("an error occurred while sending notification to teams: " + res.error().text());
  // Only 200 counts as delivered; any other status, other 2xx included, is an error naming the
  // status.
  if (res->status_code != 200) {
    co_return Error::New("failed to send notification to teams, response status code " + res->status);
  }
  co_return Error{};
}

}  // namespace brimlet::services::teams
