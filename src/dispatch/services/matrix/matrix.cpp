/*
 * Implements the Matrix service on top of a small session class that keeps the homeserver address
 * and, in that address's query, the access token. Initialize builds the session and either logs in
 * through the password flow or uses the password directly as the token. Send uploads any files,
 * builds one text event plus one event per uploaded file, and sends them in order to each
 * configured room (joining it first) or to every joined room. All JSON requests pass through
 * apiDo, which sets the path on the shared address. readReply then turns statuses of 400 and above
 * into errors. Errors from rooms are collected rather than stopping the send.
 */
#include "dispatch/services/matrix/matrix.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace brimlet::services::matrix {

Error Config::SetURL(const url::URL& u) {
  // User and password come from the URL's userinfo and are empty when it has none.
  User = u.user ? u.user->username : "";
  Password = u.user ? u.user->password : "";
  Host = u.host;
  if (Error err = format::ApplyQuery(*this, u.Query()); !err.ok()) return err;
  std::vector<std::string> rooms;
  for (auto& room : Rooms) {
    // An empty entry (from "rooms=" or "a,,b") names no room.
    if (room.empty()) continue;
    // A name without a "#" or "!" prefix is taken as an alias: "general" becomes "#general", while
    // "!abc" is kept as a room ID.
    if (room[0] != '#' && room[0] != '!') room.insert(0, "#");
    rooms.push_back(std::move(room));
  }
  // Rooms is replaced so that the empty entries are gone and a later GetURL writes the prefixed
  // names.
  Rooms = std::move(rooms);
  return {};
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "matrix";
  u.user = url::Userinfo::UserPassword(User, Password);
  u.host = Host;
  u.force_query = true;
  u.raw_query = format::QueryOf(*this);
  return u;
}

namespace {

// A Matrix error reply as its message, another failing status as itself, a success decoded into reply.
Error readReply(const Result<http::Response>& res, jsonclient::Response reply) {
  // A transport failure passes through unchanged.
  if (!res) return res.error();
  // Example: a 403 whose body decodes to a non-empty "error" field returns that text; a failing
  // status with an unreadable body gives "got HTTP " followed by the status.
  if (res->status_code >= 400) {
    apiResError apiErr;
    if (res->body_error.ok()) {
      // A body that does not say what went wrong is no Matrix error: the status says more.
      if (auto v = json::Parse(res->body); v && json::Decode(*v, apiErr).ok() && !apiErr.Message.empty()) {
        return Error::New(apiErr.Message);
      }
    }
    return Error::New("got HTTP " + res->status);
  }
  // A failed body read is an error only on success; on a failing status it just means the status
  // text is used.
  if (!res->body_error.ok()) return res->body_error;
  auto v = json::Parse(res->body);
  if (!v) return v.error();
  // reply decodes the parsed value into the caller's structure, and its error becomes the result.
  return reply(*v);
}

}  // namespace

client::client(http::Client http, types::LoggerPtr logger, const Config& config)
    : http_(std::move(http)), logger_(logger ? std::move(logger) : log::Discard()) {
  // Only scheme and host are set here; apiDo fills in the path per request, and updateAccessToken
  // fills in the query.
  apiURL.scheme = config.DisableTLS ? "http" : "https";
  apiURL.host = config.Host;
  logf("Using server: {}\n", apiURL.String());
}

void client::updateAccessToken() {
  url::Values query = apiURL.Query();
  // Set replaces any earlier access_token entry, so repeated logins leave one entry; an empty
  // token still writes the key.
  query.Set("access_token", accessToken);
  apiURL.raw_query = query.Encode();
}

void client::useToken(std::string token) {
  accessToken = std::move(token);
  updateAccessToken();
}

asio::awaitable<Error> client::login(const std::string& user, const std::string& password) {
  // Both are cleared first so the login requests go out without an old token.
  apiURL.raw_query.clear();
  accessToken.clear();
  // However the login ends, later requests carry its token (empty after a failure).
  auto done = [this](Error err) {
    updateAccessToken();
    return err;
  };
  apiResLoginFlows flows;
  if (Error err = co_await apiGet(apiLogin, flows); !err.ok()) co_return done(Error::Wrap("failed to get login flows", err));
  std::vector<std::string> types;
  for (const auto& f : flows.Flows) {
    // The first flow of type m.login.password is used even if others come before it; the types
    // seen before it are collected only for the error.
    if (f.Type == flowLoginPassword) {
      logf("Using login flow '{}'", f.Type);
      Error err = co_await loginPassword(user, password);
      co_return done(std::move(err));
    }
    types.push_back(f.Type);
  }
  // Example: flows m.login.sso and m.login.token give "none of the server login flows are
  // supported: m.login.sso, m.login.token".
  co_return done(Error::New("none of the server login flows are supported: " + text::Join(types, ", ")));
}

asio::awaitable<Error> client::loginPassword(const std::string& user, const std::string& password) {
  apiReqLogin req{.Type = std::string(flowLoginPassword),
                  .Identifier = {.Type = std::string(idTypeUser), .User = user},
                  .Password = password,
                  .Token = ""};
  apiResLogin res;
  json::Value body = json::ToJSON(req);
  if (Error err = co_await apiPost(apiLogin, std::move(body), res); !err.ok()) co_return Error::Wrap("failed to log in", err);
  // The token is only stored here; the done callback in login writes it into the address.
  accessToken = res.AccessToken;
  // Only the first three characters are logged, and nothing at all for a token of three characters
  // or fewer.
  logf("AccessToken: {}...\n", accessToken.size() > 3 ? accessToken.substr(0, 3) : std::string());
  logf("HomeServer: {}\n", res.HomeServer);
  logf("User: {}\n", res.UserID);
  co_return Error{};
}

asio::awaitable<std::vector<Error>> client::sendEvents(const std::vector<json::Value>& events,
                                                       const std::vector<std::string>& rooms) {
  // An empty room list means every joined room, not no room.
  if (rooms.empty()) co_return co_await sendToJoinedRooms(events);
  co_return co_await sendToExplicitRooms(events, rooms);
}

asio::awaitable<std::vector<Error>> client::sendToExplicitRooms(const std::vector<json::Value>& events,
                                                                const std::vector<std::string>& rooms) {
  std::vector<Error> errors;
  for (const auto& room : rooms) {
    logf("Sending message to '{}'...\n", room);
    // The join is requested on every send, and its answer supplies the room ID that the send path
    // uses.
    auto roomID = co_await joinRoom(room);
    if (!roomID) {
      errors.push_back(Error::Wrap("error joining room " + room, roomID.error()));
      // A room that cannot be joined adds one error, and the loop moves on to the next room.
      continue;
    }
    if (*roomID != room) logf("Resolved room alias '{}' to ID '{}'", room, *roomID);
    if (Error err = co_await sendEventsToRoom(events, *roomID); !err.ok()) {
      errors.push_back(Error::Wrap("failed to send message to room '" + *roomID + "'", err));
    }
  }
  co_return errors;
}

asio::awaitable<std::vector<Error>> client::sendToJoinedRooms(const std::vector<json::Value>& events) {
  apiResJoinedRooms joined;
  // Without the room list there is nothing to send to, so this single error is the whole result.
  if (Error err = co_await apiGet(apiJoinedRooms, joined); !err.ok()) {
    co_return std::vector<Error>{Error::Wrap("failed to get joined rooms", err)};
  }
  std::vector<Error> errors;
  for (const auto& roomID : joined.Rooms) {
    logf("Sending message to '{}'...\n", roomID);
    if (Error err = co_await sendEventsToRoom(events, roomID); !err.ok()) {
      errors.push_back(Error::Wrap("failed to send message to room '" + roomID + "'", err));
    }
  }
  co_return errors;
}

asio::awaitable<Result<std::string>> client::joinRoom(const std::string& room) {
  apiResRoom res;
  const std::string path = std::string(apiJoin) + room;
  // The default json::Value is posted as the join body; this code sends no fields with it.
  json::Value null;
  if (Error err = co_await apiPost(path, std::move(null), res); !err.ok()) co_return Fail(std::move(err));
  co_return res.RoomID;
}

// The first event that fails ends the room's turn: the files would follow a missing text.
asio::awaitable<Error> client::sendEventsToRoom(const std::vector<json::Value>& events, const std::string& roomID) {
  // Example path for room "!abc": /_matrix/client/r0/rooms/!abc/send/m.room.message.
  const std::string path = std::string(apiRooms) + roomID + std::string(apiSendSuffix);
  for (const auto& event : events) {
    apiResEvent res;
    // The event is copied because apiPost takes its body by value and the same events are reused
    // for every room.
    json::Value body = event;
    if (Error err = co_await apiPost(path, std::move(body), res); !err.ok()) co_return err;
  }
  co_return Error{};
}

Result<http::Request> client::uploadRequest(const types::File& file) const {
  url::URL address = apiURL;
  address.SetPath(std::string(apiUpload));
  url::Values name;
  name.Set("filename", file.name);
  // The filename comes first and the token query, if there is one, is appended, e.g.
  // filename=a.png&access_token=t.
  address.raw_query = name.Encode() + (apiURL.raw_query.empty() ? "" : "&" + apiURL.raw_query);
  auto request = http::NewRequest("POST", address.String(), std::string(file.bytes()));
  // The header is set only when the request could be built; a file without a type is sent as
  // application/octet-stream.
  if (request) request->header.Set("Content-Type", file.type.empty() ? "application/octet-stream" : file.type);
  return request;
}

asio::awaitable<Result<std::string>> client::upload(const types::File& file) {
  auto request = uploadRequest(file);
  if (!request) co_return Fail(request.error());
  // The upload goes through http_ directly rather than apiDo because its body is the raw bytes,
  // not JSON.
  auto res = co_await http_.Do(std::move(*request));
  apiResUpload reply;
  if (Error err = readReply(res, reply); !err.ok()) co_return Fail(std::move(err));
  // A successful reply without content_uri is still an error, since the file event would have no
  // URL.
  if (reply.ContentURI.empty()) co_return Fail("no content URI in the reply");
  co_return reply.ContentURI;
}

asio::awaitable<Error> client::apiGet(std::string_view path, jsonclient::Response reply) {
  // apiGet and apiPost differ only in whether a body is passed; apiDo chooses GET or POST from
  // that.
  return apiDo(path, std::nullopt, reply);
}

asio::awaitable<Error> client::apiPost(std::string_view path, json::Value request, jsonclient::Response reply) {
  return apiDo(path, std::move(request), reply);
}

asio::awaitable<Error> client::apiDo(std::string_view path, std::optional<json::Value> request,
                                     jsonclient::Response reply) {
  // The room is put into the path as written; the address escapes it ("#" becomes "%23").
  apiURL.SetPath(std::string(path));
  // The address keeps the token query that updateAccessToken left on apiURL, so every call after
  // login carries the token.
  const std::string address = apiURL.String();
  Result<http::Response> res;
  if (request) {
    res = co_await standard::postJSONOn(http_, address, *request);
  } else {
    res = co_await http_.Get(address);
  }
  co_return readReply(res, reply);
}

Error Service::Configure(const url::URL& configURL, types::LoggerPtr logger) {
  // Only reads the URL and makes no request; Initialize calls it before building the session.
  return initConfig(configURL, std::move(logger), Defaults::Skip);
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  if (Error err = Configure(configURL, logger); !err.ok()) co_return err;
  // Each Initialize replaces the session, so a new login or token starts from a fresh address.
  api_ = std::make_unique<client>(client_, std::move(logger), config());
  // A user name selects a password login, and the login's result is Initialize's result.
  if (!config().User.empty()) co_return co_await api_->login(config().User, config().Password);
  // Without a user, the password is used as the access token, with no request to the server.
  api_->useToken(config().Password);
  co_return Error{};
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // Send needs the session that Initialize builds.
  if (!api_) co_return Error::New("service is not initialized");
  // Params are checked, but change nothing that is sent.
  if (auto [copy, err] = configWith(params); !err.ok()) co_return err;
  static const types::Files none;
  // Files over maxFileSize are not uploaded; they are listed in named and mentioned in the text
  // instead.
  const types::FileChoice files = types::ChooseFiles(params ? params->files : none, maxFileSize);
  const std::string text = types::WithLines(std::string(message), files.named);
  std::vector<json::Value> events;
  // A mail of files alone sends no empty text before them.
  if (!text.empty() || files.send.empty()) {
    // Braced temporaries inside a co_await expression are destroyed twice by g++ 12: named locals only.
    const apiReqSend req{.MsgType = std::string(msgTypeText), .Body = text};
    events.push_back(json::ToJSON(req));
  }
  std::vector<Error> errors;
  // Every file is stored before any room hears of the message, so that a failed upload sends nothing.
  for (const types::File* file : files.send) {
    auto uri = co_await api_->upload(*file);
    if (!uri) {
      errors.push_back(Error::Wrap("failed to upload file", uri.error()));
      // One failed upload stops the remaining uploads and, through the check below, all sending.
      break;
    }
    const apiReqSendFile req{.MsgType = std::string(file->IsImage() ? msgTypeImage : msgTypeFile),
                             .Body = file->name,
                             .URL = *uri,
                             .Info = {.MimeType = file->type.empty() ? "application/octet-stream" : file->type,
                                      .Size = file->size()}};
    events.push_back(json::ToJSON(req));
  }
  // This is reached only with no upload error; the events go out as the text first, then the files
  // in send order.
  if (errors.empty()) errors = co_await api_->sendEvents(events, config().Rooms);
  if (errors.empty()) co_return Error{};
  for (const auto& err : errors) Logf("error sending message: {}", err.text());
  // Example: two failed rooms give "2 error(s) sending message, with initial error: " followed by
  // the first room's error; every error is logged before this.
  co_return Errorf("{} error(s) sending message, with initial error: {}", errors.size(), errors.front().text());
}

}  // namespace brimlet::services::matrix
