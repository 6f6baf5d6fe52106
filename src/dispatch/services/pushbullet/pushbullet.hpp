#pragma once
// Pushbullet: one "note" push through the public API for every target of the URL
// (a device, an e-mail address or a "#" channel; no target means every device).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/jsonclient/jsonclient.hpp"
#include "lib/json.hpp"

namespace brimlet::services::pushbullet {

inline constexpr std::string_view pushesEndpoint = "https://api.pushbullet.com/v2/pushes";
inline constexpr std::string_view ErrorTokenIncorrectSize = "token has incorrect size";

struct Config final : types::EnumlessConfig {
  std::vector<std::string> Targets;
  std::string Token;
  std::string Title;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(Field("Targets", &Config::Targets, {.url = "path"}),
                                Field("Token", &Config::Token, {.url = "host"}),
                                Field("Title", &Config::Title, {.key = "title", .def = "Brimlet notification"}));
}

struct PushRequest {
  std::string Type;
  std::string Title;
  std::string Body;
  std::string Email;
  std::string ChannelTag;
  std::string DeviceIden;

  // Fills the e-mail, channel or device field as the target's form says.
  void SetTarget(std::string_view target);
};
PushRequest NewNotePush(std::string_view message, std::string_view title);
constexpr auto MembersOf(const PushRequest*) {
  using R = PushRequest;
  return std::tuple(json::Key("type", &R::Type),
                    json::Key("title", &R::Title),
                    json::Key("body", &R::Body),
                    json::Key("email", &R::Email),
                    json::Key("channel_tag", &R::ChannelTag),
                    json::Key("device_iden", &R::DeviceIden));
}

struct PushResponse {
  bool Active = false;
  std::string Body;
  double Created = 0;
  std::string Direction;
  bool Dismissed = false;
  std::string Iden;
  double Modified = 0;
  std::string ReceiverEmail;
  std::string ReceiverEmailNormalized;
  std::string ReceiverIden;
  std::string SenderEmail;
  std::string SenderEmailNormalized;
  std::string SenderIden;
  std::string SenderName;
  std::string Title;
  std::string Type;
};
constexpr auto MembersOf(const PushResponse*) {
  using R = PushResponse;
  return std::tuple(json::Key("active", &R::Active),
                    json::Key("body", &R::Body),
                    json::Key("created", &R::Created),
                    json::Key("direction", &R::Direction),
                    json::Key("dismissed", &R::Dismissed),
                    json::Key("iden", &R::Iden),
                    json::Key("modified", &R::Modified),
                    json::Key("receiver_email", &R::ReceiverEmail),
                    json::Key("receiver_email_normalized", &R::ReceiverEmailNormalized),
                    json::Key("receiver_iden", &R::ReceiverIden),
                    json::Key("sender_email", &R::SenderEmail),
                    json::Key("sender_email_normalized", &R::SenderEmailNormalized),
                    json::Key("sender_iden", &R::SenderIden),
                    json::Key("sender_name", &R::SenderName),
                    json::Key("title", &R::Title),
                    json::Key("type", &R::Type));
}

struct ErrorData {
  std::string Cat;
  std::string Message;
  std::string Type;
};
constexpr auto MembersOf(const ErrorData*) {
  using R = ErrorData;
  return std::tuple(json::Key("cat", &R::Cat), json::Key("message", &R::Message), json::Key("type", &R::Type));
}

// The server's JSON error reply; as an error its text is the message alone.
struct ErrorResponse final : ErrorDetail {
  pushbullet::ErrorData ErrorData;
  std::string text() const override { return ErrorData.Message; }
};
constexpr auto MembersOf(const ErrorResponse*) {
  return std::tuple(json::Key("error", &ErrorResponse::ErrorData));
}

// ErrorTokenIncorrectSize unless the token is 34 bytes long.
Error validateToken(std::string_view token);

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;

 private:
  asio::awaitable<Error> doSend(const Config& config, std::string_view target, std::string_view message) const;

  std::unique_ptr<jsonclient::Client> client;
};

}  // namespace brimlet::services::pushbullet
