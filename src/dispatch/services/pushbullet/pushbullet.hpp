#pragma once
// Pushbullet: one "note" push through the public API for every target of the URL
// (a device, an e-mail address or a "#" channel; no target means every device), and
// after it one "file" push per file, each file uploaded once beforehand.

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
inline constexpr std::string_view uploadRequestEndpoint = "https://api.pushbullet.com/v2/upload-request";
// Larger files are named in the text instead.
inline constexpr std::size_t maxFileSize = 25 * types::kMB;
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

struct UploadRequest {
  std::string FileName;
  std::string FileType;
};
constexpr auto MembersOf(const UploadRequest*) {
  return std::tuple(json::Key("file_name", &UploadRequest::FileName), json::Key("file_type", &UploadRequest::FileType));
}

// Where to upload the file, and the address it has once uploaded.
struct UploadResponse {
  std::string FileURL;
  std::string UploadURL;
};
constexpr auto MembersOf(const UploadResponse*) {
  return std::tuple(json::Key("file_url", &UploadResponse::FileURL), json::Key("upload_url", &UploadResponse::UploadURL));
}

// The push of an uploaded file; the target fields as a note's.
struct FilePush {
  std::string Type = "file";
  std::string FileName;
  std::string FileType;
  std::string FileURL;
  std::string Body;
  std::string Email;
  std::string ChannelTag;
  std::string DeviceIden;
};
constexpr auto MembersOf(const FilePush*) {
  using R = FilePush;
  return std::tuple(json::Key("type", &R::Type),
                    json::Key("file_name", &R::FileName),
                    json::Key("file_type", &R::FileType),
                    json::Key("file_url", &R::FileURL),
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
  bool SendsFiles(const url::URL&) const override { return true; }

 private:
  asio::awaitable<Error> doSend(const Config& config, std::string_view target, std::string_view message) const;
  asio::awaitable<Error> pushFile(std::string_view target, const FilePush& file) const;
  // Uploads the file; the push that shares it, without a target.
  asio::awaitable<Result<FilePush>> upload(const types::File& file) const;
  // Where to upload a file, and its address once uploaded.
  asio::awaitable<Result<UploadResponse>> requestUpload(const UploadRequest& request) const;
  // The file's bytes, as a form, to the address requestUpload gave.
  asio::awaitable<Error> sendFile(const std::string& address, const types::File& file, const std::string& type) const;
  // A push's JSON body to the API, its failure as the API tells it.
  asio::awaitable<Error> post(const json::Value& push) const;

  std::unique_ptr<jsonclient::Client> client;
};

}  // namespace brimlet::services::pushbullet
