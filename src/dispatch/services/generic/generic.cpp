/*
 * Sends a message to an arbitrary HTTP endpoint. SetURL splits the query into configuration keys,
 * "@" header keys and "$" extra-data keys, and leaves the rest on the webhook address; GetURL
 * merges them back. Send builds the parameter map, and getPayload renders it as the bare message,
 * a JSON object or a loaded template. doSend then issues the request with the configured method,
 * content type and headers.
 */
#include "dispatch/services/generic/generic.hpp"

#include "lib/http.hpp"
#include "lib/json.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace brimlet::services::generic {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// Headers and extra data are taken out before the property setter runs. Keys it does not recognise
// stay in the webhook's query. On failure, webhookURL, headers and extraData keep their old
// values.
Error Config::SetURL(const url::URL& u) {
  url::URL webhookURL = u;
  url::Values query = u.Query();
  auto [headers, extraData] = stripCustomQueryValues(query);
  format::PropKeyResolver pkr(*this);
  auto [rest, err] = format::SetConfigPropsFromQuery(pkr, std::move(query));
  if (!err.ok()) return err;
  webhookURL.raw_query = rest.Encode();
  this->webhookURL = std::make_shared<const url::URL>(std::move(webhookURL));
  this->headers = std::make_shared<const StringMap>(std::move(headers));
  this->extraData = std::make_shared<const StringMap>(std::move(extraData));
  return {};
}

url::URL Config::GetURL() const {
  // Null pointers read as empty. The configuration fields and the "@" and "$" keys are merged into
  // the webhook's own query.
  url::URL u = webhookURL ? *webhookURL : url::URL{};
  url::Values query = format::BuildQueryWithCustomFields(format::PropKeyResolver(*this), u.Query());
  appendCustomQueryValues(query, headers ? *headers : StringMap{}, extraData ? *extraData : StringMap{});
  u.raw_query = query.Encode();
  u.scheme = "generic";
  return u;
}

url::URL Config::WebhookURL() const {
  url::URL u = webhookURL ? *webhookURL : url::URL{};
  u.scheme = DisableTLS ? "http" : "https";
  return u;
}

// Only these two spellings match; "Json" is looked up as a named template.
bool JSONForm(const Config& config) { return config.Template == "json" || config.Template == "JSON"; }

Config DefaultConfig() {
  Config config;
  // The declared defaults all parse.
  (void)format::SetDefaults(config);
  return config;
}

Config ConfigFromWebhookURL(const url::URL& webhookURL) {
  Config config = DefaultConfig();
  config.webhookURL = std::make_shared<const url::URL>(webhookURL);
  config.DisableTLS = webhookURL.scheme == "http";
  return config;
}

// A letter at a word start (the first character, or one after '-') is uppercased. An uppercase
// letter anywhere else gets a '-' before it, so "ABC" gives "A-B-C". Only ASCII letters change.
std::string normalizedHeaderKey(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool wordStart = i == 0 || key[i - 1] == '-';
    if (isUpper(c) && !wordStart) {
      out += '-';
    } else if (isLower(c) && wordStart) {
      c = static_cast<char>(c - 'a' + 'A');
    }
    out += c;
  }
  return out;
}

std::pair<StringMap, StringMap> stripCustomQueryValues(url::Values& query) {
  StringMap headers, extraData;
  auto& map = query.map();
  for (auto it = map.begin(); it != map.end();) {
    const std::string& key = it->first;
    // Only the first value of each key is kept, and it is empty when there is none. Header names
    // that collide after normalising keep the last in map order. Erasing returns the next
    // iterator, so the walk stays valid.
    if (!key.empty() && (key[0] == '@' || key[0] == '$')) {
      std::string value = it->second.empty() ? std::string() : it->second.front();
      if (key[0] == '@') {
        headers.insert_or_assign(normalizedHeaderKey(std::string_view(key).substr(1)), std::move(value));
      } else {
        extraData.insert_or_assign(key.substr(1), std::move(value));
      }
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  return {std::move(headers), std::move(extraData)};
}

void appendCustomQueryValues(url::Values& query, const StringMap& headers, const StringMap& extraData) {
  for (const auto& [name, value] : headers) query.Set("@" + name, value);
  for (const auto& [name, value] : extraData) query.Set("$" + name, value);
}

StringMap createSendParams(const Config& config, const types::Params& params, std::string_view message) {
  StringMap out;
  // The message goes in last, so it replaces any parameter under MessageKey. With TitleKey
  // "subject", a "title" param lands under "subject".
  for (const auto& [key, value] : params) out[key == "title" ? config.TitleKey : key] = value;
  out[config.MessageKey] = std::string(message);
  return out;
}

Result<url::URL> Service::GetConfigURLFromCustom(const url::URL& customURL) {
  url::URL webhookURL = customURL;
  // "generic+https" becomes "https"; other schemes are left as they are.
  if (text::HasPrefix(webhookURL.scheme, "generic+")) webhookURL.scheme.erase(0, 8);
  return ConfigFromWebhookURL(webhookURL).GetURL();
}

bool Service::SendsTitle(const url::URL& configURL) const {
  auto config = configFor(configURL);
  return config && JSONForm(*config);
}

// Files travel only in the JSON form, the same case that carries a title.
bool Service::SendsFiles(const url::URL& configURL) const { return SendsTitle(configURL); }

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (!config_) co_return Error::New("service is not initialized");
  const types::Params empty;
  const types::Params& sendParams = params ? *params : empty;
  auto [sendConfig, err] = configWith(&sendParams);
  // A failed update is logged, and the send goes on with the configuration configWith returned.
  if (!err.ok()) Log("Failed to update params: " + err.text());
  // The other forms name files; the relay does not hand them any.
  const types::Files none;
  const types::Files& files = JSONForm(sendConfig) ? sendParams.files : none;
  if (Error err = co_await doSend(sendConfig, createSendParams(sendConfig, sendParams, message), files); !err.ok()) {
    co_return Error::New("an error occurred while sending notification to generic webhook: " + err.text());
  }
  co_return Error{};
}

asio::awaitable<Error> Service::doSend(const Config& config, StringMap params, const types::Files& files) const {
  const std::string address = config.WebhookURL().String();
  auto body = getPayload(config, std::move(params), files);
  if (!body) co_return body.error();
  auto req = http::NewRequest(config.RequestMethod, address, std::move(*body));
  if (!req) co_return req.error();
  req->header.Set("Content-Type", config.ContentType);
  // Accept mirrors the content type. Custom headers are set afterwards, under canonical names.
  req->header.Set("Accept", config.ContentType);
  if (config.headers) {
    for (const auto& [name, value] : *config.headers) req->header.Set(http::CanonicalHeaderKey(name), value);
  }
  auto res = co_await client_.Do(std::move(*req));
  if (!res) co_return res.error();
  if (res->body_error.ok()) Log("Server response: " + res->body);
  // Any status below 300 counts as success.
  if (res->status_code >= 300) co_return Error::New("server returned response status code " + res->status);
  co_return Error{};
}

Result<std::string> Service::getPayload(const Config& config, StringMap params, const types::Files& files) const {
  // Without a template the body is the message alone.
  if (config.Template.empty()) return std::move(params[config.MessageKey]);
  if (JSONForm(config)) {
    if (config.extraData) {
      // Extra data overwrites parameters of the same name, the message and title included.
      for (const auto& [key, value] : *config.extraData) params[key] = value;
    }
    json::Object members;
    members.reserve(params.size());
    for (auto& [key, value] : params) {
      if (!files.empty() && key == "attachments") continue;  // the files take the key
      members.emplace_back(key, std::move(value));
    }
    if (!files.empty()) {
      json::Array attachments;
      for (const auto& f : files) {
        // Each file becomes an object holding its name, MIME type and base64 content.
        attachments.push_back(json::Object{
            {"filename", f.name}, {"mimetype", f.type}, {"base64", base64::Encode(f.bytes())}});
      }
      members.emplace_back("attachments", std::move(attachments));
    }
    return json::Write(json::Value(std::move(members)));
  }
  const types::Template* tpl = GetTemplate(config.Template);
  // A named template must already be loaded.
  if (tpl == nullptr) return Fail("template " + text::Quote(config.Template) + " has not been loaded");
  return tpl->Execute(params);
}

}  // namespace brimlet::services::generic
