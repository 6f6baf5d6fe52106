#include "dispatch/services/ntfy/ntfy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace brimlet::services::ntfy {

const types::EnumFormatter& priorityVals::Enum() const {
  // The position in the first list is the value, so 0 prints empty and 1 to 5 print "Min" to
  // "Max". The second list lets a level also be spelled as a digit or "urgent", which means 5.
  static const format::EnumFormatter formatter = format::CreateEnumFormatter(
      {"", "Min", "Low", "Default", "High", "Max"},
      {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}, {"urgent", 5}});
  return formatter;
}

std::string String(priority p) { return Priority.Enum().Print(static_cast<std::int64_t>(p)); }

types::EnumMap Config::Enums() const { return {{"Priority", &ntfy::Priority.Enum()}}; }

Error Config::SetURL(const url::URL& u) {
  Password = u.user ? u.user->password : "";
  Username = u.user ? u.user->username : "";
  Host = u.host;
  Topic = u.path.starts_with('/') ? u.path.substr(1) : u.path;
  // A semicolon in a value (as between actions) would otherwise end the pair.
  std::string raw;
  for (char c : u.raw_query) {
    // Example: "actions=view, A, u;view, B, v" reaches ParseQuery as one value containing "%3b".
    // That decodes back to ";", and the Actions field then splits on its ";" separator.
    if (c == ';') raw += "%3b";
    else raw += c;
  }
  const url::Values query = url::ParseQuery(raw);
  // This is recorded before the query is applied, so Send knows a priority set in the URL outranks
  // the relay's level.
  priorityInURL = format::NamesField<Config>(query.map(), "Priority");
  return format::ApplyQuery(*this, query);
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "ntfy";
  u.user = url::Userinfo::UserPassword(Username, Password);
  u.host = Host;
  u.path = "/" + Topic;
  u.force_query = true;
  u.raw_query = format::QueryOf(*this);
  return u;
}

std::string Config::GetAPIURL() const {
  url::URL u;
  u.scheme = Scheme;
  u.host = Host;
  u.path = Topic.starts_with('/') ? Topic : "/" + Topic;
  // Credentials go into the address only when there is a password; a username alone is left out.
  if (!Password.empty()) u.user = url::Userinfo::UserPassword(Username, Password);
  return u.String();
}

std::string apiResponse::text() const {
  std::string out = fmt::format("server response: {} ({})", Message, Code);
  if (!Link.empty()) out += ", see: " + Link;
  return out;
}

std::string HeaderValue(std::string_view value) {
  // Example: "Disk full" stays as it is. "Grüße", or any value containing "=?", becomes a base64
  // encoded word, so the server cannot mistake plain text for an encoded word.
  const bool plain = value.find("=?") == std::string_view::npos &&
                     std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  if (plain) return std::string(value);
  return "=?UTF-8?B?" + base64::Encode(value) + "?=";
}

namespace {

enum class Part { Text, FirstFile, FurtherFile };

// The publishing options of c as headers; a further file keeps only those that decide its delivery.
http::Header publishingHeaders(const Config& c, Part part) {
  http::Header headers;
  headers.Set("User-Agent", std::string(userAgent));
  auto setNonEmpty = [&](std::string_view name, std::string value) {
    if (!value.empty()) headers.Set(name, std::move(value));
  };
  const bool further = part == Part::FurtherFile;
  // The text POST sends Title raw, while a file's headers encode it. A further file gets no title,
  // actions, click, attachment, icon, file name or e-mail.
  if (!further) setNonEmpty("Title", part == Part::FirstFile ? HeaderValue(c.Title) : c.Title);
  setNonEmpty("Priority", String(c.Priority));
  setNonEmpty("Tags", text::Join(c.Tags, ","));
  setNonEmpty("Delay", c.Delay);
  if (!further) {
    setNonEmpty("Actions", text::Join(c.Actions, ";"));
    setNonEmpty("Click", c.Click);
    setNonEmpty("Attach", c.Attach);
    setNonEmpty("X-Icon", c.Icon);
    setNonEmpty("Filename", c.Filename);
    setNonEmpty("Email", c.Email);
  }
  // These two headers go out only when the option is switched off, leaving the server's own
  // behaviour when it is on.
  if (!c.Cache) headers.Set("Cache", "no");
  if (!c.Firebase) headers.Set("Firebase", "no");
  return headers;
}

// A JSON error reply is the error; one that says nothing (as "{}") leaves the client's own.
Error serverError(Error err) {
  auto body = json::Parse(jsonclient::ErrorBody(err));
  apiResponse reply;
  // A body that fails to parse or decode also leaves err unchanged.
  if (body && json::Decode(*body, reply).ok() && (!reply.Message.empty() || reply.Code != 0)) {
    return Error::Make<apiResponse>(reply);
  }
  return err;
}

}  // namespace

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (!config_) co_return Error::New("service is not initialized");
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  // A route's level, for this send only: 5, 3 or 2, unless the URL or a parameter set one.
  const priority stored = config().Priority;
  // The saved value is restored after the send, whatever its outcome. config() outlives this call,
  // so a level must not carry over into the next send.
  if (params && params->priority && !config().priorityInURL && !format::NamesField<Config>(*params, "Priority")) {
    config().Priority = *params->priority == types::Priority::High  ? priority::Max
                        : *params->priority == types::Priority::Low ? priority::Low
                                                                     : priority::Default;
  }
  Error err;
  // Files go out only when no Attach URL is set; otherwise the message goes as text and the files
  // are not sent.
  if (params && !params->files.empty() && config().Attach.empty()) err = co_await sendFiles(message, params->files);
  else err = co_await sendAPI(std::string(message));
  config().Priority = stored;
  if (!err.ok()) co_return Error::Wrap("failed to send ntfy notification", err);
  co_return Error{};
}

asio::awaitable<Error> Service::sendAPI(std::string message) const {
  auto client = jsonClient();
  client->Headers() = publishingHeaders(config(), Part::Text);
  apiResponse reply;
  Error err = co_await client->Post(config().GetAPIURL(), jsonclient::Request::Text(std::move(message)), reply);
  co_return err.ok() ? Error{} : serverError(std::move(err));
}

asio::awaitable<Error> Service::sendFiles(std::string_view message, const types::Files& files) const {
  const auto choice = types::ChooseFiles(files, maxFileBytes);
  std::string text = types::WithLines(std::string(message), choice.named);
  if (choice.send.empty()) co_return co_await sendAPI(std::move(text));
  for (std::size_t i = 0; i < choice.send.size(); ++i) {
    http::Header headers = publishingHeaders(config(), i == 0 ? Part::FirstFile : Part::FurtherFile);
    headers.Set("Filename", HeaderValue(choice.send[i]->name));
    // Only the first PUT carries the message, and an empty text sends no Message header. A failed
    // PUT ends the loop, so the files after it are not sent.
    if (i == 0 && !text.empty()) headers.Set("Message", HeaderValue(text));
    if (Error err = co_await put(std::move(headers), choice.send[i]->bytes()); !err.ok()) co_return err;
  }
  co_return Error{};
}

// The reply is read as the JSON client reads one, so that a failed upload says what a failed text says.
asio::awaitable<Error> Service::put(http::Header headers, std::string_view body) const {
  auto request = http::NewRequest("PUT", config().GetAPIURL(), std::string(body));
  if (!request) co_return Error::Wrap("error creating request", request.error());
  request->header = std::move(headers);
  auto reply = co_await client_.Do(std::move(*request));
  if (!reply) co_return Error::Wrap("error sending payload", reply.error());
  Error failure;
  apiResponse published;
  // The checks run in this order: an HTTP error status, a body that could not be read, a body that
  // is not JSON, then one that does not decode as apiResponse. The first failure found is kept.
  if (reply->status_code >= 400) {
    failure = Error::New("got HTTP " + reply->status);
  } else if (!reply->body_error.ok()) {
    failure = reply->body_error;
  } else if (auto v = json::Parse(reply->body); !v) {
    failure = v.error();
  } else {
    failure = json::Decode(*v, published);
  }
  if (failure.ok()) co_return Error{};
  // Wrapping the status and body as a jsonclient::Error lets serverError read a JSON error reply
  // from it, just as it does for sendAPI.
  co_return serverError(Error::Make<jsonclient::Error>(reply->status_code, reply->body, std::move(failure)));
}

}  // namespace brimlet::services::ntfy
