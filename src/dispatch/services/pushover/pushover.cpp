#include "dispatch/services/pushover/pushover.hpp"

#include "base/text.hpp"

namespace brimlet::services::pushover {

Error Config::SetURL(const url::URL& u) {
  Token = u.user ? u.user->password : "";
  User = u.host;
  if (Error err = format::ApplyQuery(*this, u.Query()); !err.ok()) return err;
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
  if (config.Priority >= -2 && config.Priority <= 1) form.Set("priority", std::to_string(config.Priority));
  return form;
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  if (Error err = updateConfig(params); !err.ok()) co_return err;
  // One request serves every device.
  if (Error err = co_await sendToDevice(text::Join(config().Devices, ","), message, config()); !err.ok()) {
    co_return Error::Wrap("failed to send notifications to pushover devices", std::move(err));
  }
  co_return Error{};
}

asio::awaitable<Error> Service::sendToDevice(std::string device, std::string_view message, const Config& config) const {
  auto res = co_await standard::postFormOn(client_.StatusOnly(), hookURL, CreateForm(config, device, message));
  if (!res) co_return res.error();
  if (res->status_code != 200) {
    co_return Error::New("failed to send notification to pushover device " + text::Quote(device) +
                         ", response status " + text::Quote(res->status));
  }
  co_return Error{};
}

}  // namespace brimlet::services::pushover
