/*
 * Sends one Pushover message that covers every configured device. SetURL takes the application
 * token from the URL's password and the user key from the host, and it records whether the query
 * set a priority. Send applies the params to the stored configuration and picks the first image
 * under 5 MB as the attachment. It then maps a route's level to a priority for this send only and
 * posts either a plain form or a multipart form with the image. Only status 200 counts as success.
 */
#include "dispatch/services/pushover/pushover.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "lib/multipart.hpp"

namespace brimlet::services::pushover {

Error Config::SetURL(const url::URL& u) {
  // The username part is ignored; GetURL writes "Token" in its place.
  Token = u.user ? u.user->password : "";
  User = u.host;
  const url::Values query = u.Query();
  // This is checked before ApplyQuery sets Priority, because afterwards a priority from the URL
  // cannot be told apart from the default of 0.
  priorityInURL = format::NamesField<Config>(query.map(), "Priority");
  if (Error err = format::ApplyQuery(*this, query); !err.ok()) return err;
  // The user and token checks run after the query, so the query cannot supply either one.
  if (User.empty()) return Error::New("user missing from config URL");
  if (Token.empty()) return Error::New("token missing from config URL");
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "pushover";
  u.user = url::Userinfo::UserPassword("Token", Token);
  u.host = User;
  u.raw_query = format::QueryOf(*this);
  u.force_query = true;
  return u;
}

url::Values CreateForm(const Config& config, std::string_view device, std::string_view message) {
  url::Values form;
  form.Set("device", std::string(device));
  form.Set("user", config.User);
  form.Set("token", config.Token);
  form.Set("message", std::string(message));
  if (!config.Title.empty()) form.Set("title", config.Title);
  // A priority outside -2..1, such as 2, leaves the field out of the form.
  if (config.Priority >= -2 && config.Priority <= 1) form.Set("priority", std::to_string(config.Priority));
  return form;
}

types::FileChoice ChooseAttachment(const types::Files& files) {
  // Only the first image qualifies, and the predicate compares addresses, so any other image is
  // named in the text rather than attached.
  auto image = std::find_if(files.begin(), files.end(), [](const types::File& f) { return f.IsImage(); });
  const types::File* first = image == files.end() ? nullptr : &*image;
  return types::ChooseFiles(files, maxAttachmentBytes, [first](const types::File& f) { return &f == first; });
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  static const types::Files none;
  const auto choice = ChooseAttachment(params ? params->files : none);
  const types::File* image = choice.send.empty() ? nullptr : choice.send.front();
  std::string text = types::WithLines(std::string(message), choice.named);
  // The API refuses a message without text.
  if (text.empty() && image != nullptr) text = image->name;
  // A route's level, for this send only: 1, 0 or -1, unless the URL or a parameter set one.
  Config sending = config();
  if (params && params->priority && !sending.priorityInURL && !format::NamesField<Config>(*params, "Priority")) {
    // High becomes 1, Low becomes -1, and any other level becomes 0.
    sending.Priority = *params->priority == types::Priority::High  ? 1
                       : *params->priority == types::Priority::Low ? -1
                                                                    : 0;
  }
  // One request serves every device.
  if (Error err = co_await sendToDevice(text::Join(config().Devices, ","), text, sending, image); !err.ok()) {
    // With no devices configured, the device field is sent empty.
    co_return Error::Wrap("failed to send notifications to pushover devices", std::move(err));
  }
  co_return Error{};
}

asio::awaitable<Error> Service::sendToDevice(std::string device, std::string_view message, const Config& config,
                                             const types::File* image) const {
  const url::Values form = CreateForm(config, device, message);
  Result<http::Response> res;
  if (image == nullptr) {
    res = co_await standard::postFormOn(client_.StatusOnly(), hookURL, form);
  } else {
    http::Multipart body;
    // Each form field, including each repeated value, becomes its own multipart field, followed by
    // the attachment.
    for (const auto& [key, values] : form.map()) {
      for (const auto& value : values) body.AddField(key, value);
    }
    body.AddFile("attachment", image->name, image->type, image->bytes());
    std::string type = body.ContentType();
    res = co_await client_.StatusOnly().Post(std::string(hookURL), std::move(type), std::move(body).Finish());
  }
  if (!res) co_return res.error();
  if (res->status_code != 200) {
    co_return Error::New("failed to send notification to pushover device " + text::Quote(device) +
                         ", response status " + text::Quote(res->status));
  }
  co_return Error{};
}

}  // namespace brimlet::services::pushover
