#pragma once
// Matrix: sends plain-text room messages through a homeserver's client-server API, after
// a password login (or with an access token given as the password), to the configured
// rooms or to every room the account has joined. Files go to the media repository once
// and follow the text in each room as image or file events.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/http_service.hpp"
#include "lib/json.hpp"

namespace brimlet::services::matrix {

struct Config final : types::EnumlessConfig {
  std::string User;
  std::string Password;
  bool DisableTLS = false;
  std::string Host;
  std::vector<std::string> Rooms;
  std::string Title;

  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
};

constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("User", &Config::User, {.url = "user", .optional = "", .desc = "Username or empty when using access token"}),
      Field("Password", &Config::Password, {.url = "password", .desc = "Password or access token"}),
      Field("DisableTLS", &Config::DisableTLS, {.key = "disableTLS", .def = "No"}),
      Field("Host", &Config::Host, {.url = "host,port"}),
      Field("Rooms", &Config::Rooms,
            {.key = "rooms,room", .optional = "", .desc = "Room aliases, or with ! prefix, room IDs"}),
      Field("Title", &Config::Title, {.key = "title", .def = ""}));
}

inline constexpr std::string_view flowLoginPassword = "m.login.password";
inline constexpr std::string_view idTypeUser = "m.id.user";
inline constexpr std::string_view msgTypeText = "m.text";
inline constexpr std::string_view msgTypeImage = "m.image";
inline constexpr std::string_view msgTypeFile = "m.file";
// Larger files are named in the text instead.
inline constexpr std::size_t maxFileSize = 50 * types::kMB;

inline constexpr std::string_view apiLogin = "/_matrix/client/r0/login";
inline constexpr std::string_view apiJoin = "/_matrix/client/r0/join/";
inline constexpr std::string_view apiRooms = "/_matrix/client/r0/rooms/";
inline constexpr std::string_view apiSendSuffix = "/send/m.room.message";
inline constexpr std::string_view apiJoinedRooms = "/_matrix/client/r0/joined_rooms";
inline constexpr std::string_view apiUpload = "/_matrix/media/v3/upload";

struct identifier {
  std::string Type;
  std::string User;
};
struct apiReqLogin {
  std::string Type;
  identifier Identifier;
  std::string Password;
  std::string Token;
};
struct apiReqSend {
  std::string MsgType;
  std::string Body;
};
constexpr auto MembersOf(const identifier*) {
  return std::tuple(json::Key("type", &identifier::Type), json::OmitEmpty("user", &identifier::User));
}
constexpr auto MembersOf(const apiReqLogin*) {
  using R = apiReqLogin;
  return std::tuple(json::Key("type", &R::Type),
                    json::Key("identifier", &R::Identifier),
                    json::OmitEmpty("password", &R::Password),
                    json::OmitEmpty("token", &R::Token));
}
constexpr auto MembersOf(const apiReqSend*) {
  return std::tuple(json::Key("msgtype", &apiReqSend::MsgType), json::Key("body", &apiReqSend::Body));
}
struct fileInfo {
  std::string MimeType;
  std::uint64_t Size = 0;
};
// The event of an uploaded file: msgtype m.image or m.file, the file's name as body.
struct apiReqSendFile {
  std::string MsgType;
  std::string Body;
  std::string URL;
  fileInfo Info;
};
constexpr auto MembersOf(const fileInfo*) {
  return std::tuple(json::Key("mimetype", &fileInfo::MimeType), json::Key("size", &fileInfo::Size));
}
constexpr auto MembersOf(const apiReqSendFile*) {
  using R = apiReqSendFile;
  return std::tuple(json::Key("msgtype", &R::MsgType),
                    json::Key("body", &R::Body),
                    json::Key("url", &R::URL),
                    json::Key("info", &R::Info));
}

struct flow {
  std::string Type;
};
struct apiResLoginFlows {
  std::vector<flow> Flows;
};
struct apiResLogin {
  std::string AccessToken;
  std::string HomeServer;
  std::string UserID;
  std::string DeviceID;
};
struct apiResRoom {
  std::string RoomID;
};
struct apiResJoinedRooms {
  std::vector<std::string> Rooms;
};
struct apiResEvent {
  std::string EventID;
};
struct apiResUpload {
  std::string ContentURI;
};
// The server's error reply; as an error its text is Message.
struct apiResError {
  std::string Message;
  std::string Code;
};
constexpr auto MembersOf(const flow*) {
  return std::tuple(json::Key("type", &flow::Type));
}
constexpr auto MembersOf(const apiResLoginFlows*) {
  return std::tuple(json::Key("flows", &apiResLoginFlows::Flows));
}
constexpr auto MembersOf(const apiResLogin*) {
  using R = apiResLogin;
  return std::tuple(json::Key("access_token", &R::AccessToken),
                    json::Key("home_server", &R::HomeServer),
                    json::Key("user_id", &R::UserID),
                    json::Key("device_id", &R::DeviceID));
}
constexpr auto MembersOf(const apiResRoom*) {
  return std::tuple(json::Key("room_id", &apiResRoom::RoomID));
}
constexpr auto MembersOf(const apiResJoinedRooms*) {
  return std::tuple(json::Key("joined_rooms", &apiResJoinedRooms::Rooms));
}
constexpr auto MembersOf(const apiResEvent*) {
  return std::tuple(json::Key("event_id", &apiResEvent::EventID));
}
constexpr auto MembersOf(const apiResUpload*) {
  return std::tuple(json::Key("content_uri", &apiResUpload::ContentURI));
}
constexpr auto MembersOf(const apiResError*) {
  return std::tuple(json::Key("error", &apiResError::Message), json::Key("errcode", &apiResError::Code));
}

// The API session between Initialize and Send: the base address (its query carries the
// access token once there is one) and the logger given to Initialize.
class client {
 public:
  // No logger means the discarding one.
  client(http::Client http, types::LoggerPtr logger, const Config& config);

  asio::awaitable<Error> login(const std::string& user, const std::string& password);
  void useToken(std::string token);
  // Sends the events (a message's text, its files) in order to the rooms given, or to every
  // joined room when there are none; one error per failed room.
  asio::awaitable<std::vector<Error>> sendEvents(const std::vector<json::Value>& events,
                                                 const std::vector<std::string>& rooms);
  // Stores the file in the media repository; its mxc:// URI.
  asio::awaitable<Result<std::string>> upload(const types::File& file);

 private:
  asio::awaitable<Error> loginPassword(const std::string& user, const std::string& password);
  void updateAccessToken();
  asio::awaitable<std::vector<Error>> sendToExplicitRooms(const std::vector<json::Value>& events,
                                                          const std::vector<std::string>& rooms);
  asio::awaitable<std::vector<Error>> sendToJoinedRooms(const std::vector<json::Value>& events);
  asio::awaitable<Result<std::string>> joinRoom(const std::string& room);
  // The upload of file to the media repository, its name in the query beside the token.
  Result<http::Request> uploadRequest(const types::File& file) const;
  asio::awaitable<Error> sendEventsToRoom(const std::vector<json::Value>& events, const std::string& roomID);
  asio::awaitable<Error> apiGet(std::string_view path, jsonclient::Response reply);
  asio::awaitable<Error> apiPost(std::string_view path, json::Value request, jsonclient::Response reply);
  // One request to path: a GET without a body, else a POST of the JSON body.
  asio::awaitable<Error> apiDo(std::string_view path, std::optional<json::Value> request, jsonclient::Response reply);
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    logger_->Printf(f, std::forward<A>(args)...);
  }

  http::Client http_;
  types::LoggerPtr logger_;
  url::URL apiURL;
  std::string accessToken;
};

class Service final : public standard::HTTPService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  Error Configure(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // The title is stored but never sent.
  bool SendsTitle(const url::URL&) const override { return false; }
  bool SendsFiles(const url::URL&) const override { return true; }

 private:
  std::unique_ptr<client> api_;
};

}  // namespace brimlet::services::matrix
