/*
 * Sends notes and files through the Pushbullet API. SetURL takes the access token from the host
 * and one target per path segment. Send first uploads each file that is small enough: it asks the
 * API for an upload slot, then posts the bytes as a multipart form to the signed address. Files
 * that are too large are only named in the text. Then, for each target in turn, it pushes one note
 * followed by one file push per uploaded file. Every push goes through post(), which decodes the
 * API's JSON error reply when there is one.
 */
#include "dispatch/services/pushbullet/pushbullet.hpp"

#include <re2/re2.h>

#include "base/immortal.hpp"
#include "base/text.hpp"
#include "lib/multipart.hpp"

namespace brimlet::services::pushbullet {

namespace {

// Any byte is one character, as "." of the pattern sees it.
const RE2& emailPattern() {
  static const Immortal<RE2> pattern(R"(.*@.*\..*)", RE2::Latin1);
  return pattern.get();
}

// The body that carries a file to its upload address, and its type.
struct UploadForm {
  std::string type, body;
};
// The content type is read before Finish, because Finish consumes the form; the type carries the
// boundary that separates the parts of the body.
UploadForm uploadForm(const types::File& file, std::string_view type) {
  http::Multipart form;
  form.AddFile("file", file.name, type, file.bytes());
  std::string contentType = form.ContentType();
  return {std::move(contentType), std::move(form).Finish()};
}

}  // namespace

Error validateToken(std::string_view token) {
  // Only the length is checked, never the characters.
  if (token.size() != 34) return Error::New(std::string(ErrorTokenIncorrectSize));
  return {};
}

Error Config::SetURL(const url::URL& u) {
  std::string path = u.path;
  // Dropping the leading "/" keeps "/dev1/dev2" from splitting into an empty first target.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // A channel written as "#name" comes back from the parser as the fragment.
  if (!u.fragment.empty()) path += "/#" + u.fragment;
  std::string token = u.Hostname();
  if (Error err = validateToken(token); !err.ok()) return err;
  Token = std::move(token);
  Targets = text::Split(path, "/");
  // The query is applied after the targets, so it can set Title but not the targets or the token.
  return format::ApplyQuery(*this, u.Query());
}

url::URL Config::GetURL() const {
  url::URL u;
  u.scheme = "pushbullet";
  u.host = Token;
  // A "#chan" target is written back into the path, which SetURL later reads as a fragment.
  u.path = "/" + text::Join(Targets, "/");
  url::Values query = url::ParseQuery(format::QueryOf(*this));
  // Reading a URL does not apply the declared default, so a title equal to it is written too.
  query.Set("title", Title);
  u.raw_query = query.Encode();
  return u;
}

PushRequest NewNotePush(std::string_view message, std::string_view title) {
  return PushRequest{.Type = "note", .Title = std::string(title), .Body = std::string(message)};
}

void PushRequest::SetTarget(std::string_view target) {
  if (RE2::PartialMatch(target, emailPattern())) {
    Email = target;
  } else if (!target.empty() && target.front() == '#') {
    // The "#" is dropped: "#news" sets ChannelTag to "news".
    ChannelTag = target.substr(1);
  } else {
    DeviceIden = target;
  }
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  if (Error err = initConfig(configURL, std::move(logger), Defaults::Skip); !err.ok()) co_return err;
  client = jsonClient();
  // Every request made through this client carries the token; sendFile uses client_ instead.
  client->Headers().Set("Access-Token", config().Token);
  co_return Error{};
}

asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  // This send uses the configuration returned here rather than config(), which is why doSend takes
  // it as an argument.
  auto [config, paramsErr] = configWith(params);
  if (!paramsErr.ok()) co_return paramsErr;
  static const types::Files none;
  // Files over maxFileSize end up in files.named, and WithLines adds them to the text as lines.
  const types::FileChoice files = types::ChooseFiles(params ? params->files : none, maxFileSize);
  const std::string text = types::WithLines(std::string(message), files.named);
  // Every file is uploaded before the first push, so that a failed upload pushes nothing.
  std::vector<FilePush> uploaded;
  for (const types::File* file : files.send) {
    auto push = co_await upload(*file);
    if (!push) co_return push.error();
    uploaded.push_back(std::move(*push));
  }
  // If a target fails, the send stops there, and the targets before it keep what was already
  // pushed to them.
  for (const auto& target : config.Targets) {
    // A mail of files alone pushes no empty note before them.
    if (!text.empty() || uploaded.empty()) {
      if (Error err = co_await doSend(config, target, text); !err.ok()) co_return err;
    }
    for (const auto& file : uploaded) {
      if (Error err = co_await pushFile(target, file); !err.ok()) co_return err;
    }
  }
  co_return Error{};
}

asio::awaitable<Error> Service::doSend(const Config& config, std::string_view target, std::string_view message) const {
  PushRequest push = NewNotePush(message, config.Title);
  push.SetTarget(target);
  co_return co_await post(json::ToJSON(push));
}

asio::awaitable<Error> Service::pushFile(std::string_view target, const FilePush& file) const {
  PushRequest note;
  note.SetTarget(target);
  // The uploaded push is copied because it is shared by every target, and it gets the target
  // fields a note would get through SetTarget.
  FilePush push = file;
  push.Email = note.Email;
  push.ChannelTag = note.ChannelTag;
  push.DeviceIden = note.DeviceIden;
  co_return co_await post(json::ToJSON(push));
}

asio::awaitable<Error> Service::post(const json::Value& push) const {
  PushResponse reply;
  // A successful reply is parsed into PushResponse and then dropped.
  Error err = co_await client->Post(pushesEndpoint, push, reply);
  if (err.ok()) co_return Error{};
  auto apiError = std::make_shared<ErrorResponse>();
  // If the failed reply decodes as the API's error JSON, the error's text is the API's message.
  if (client->ErrorResponse(err, *apiError)) co_return Error::Wrap("API error", Error(std::move(apiError)));
  co_return Error::Wrap("failed to push", std::move(err));
}

asio::awaitable<Result<UploadResponse>> Service::requestUpload(const UploadRequest& request) const {
  const json::Value body = json::ToJSON(request);
  UploadResponse slot;
  Error err = co_await client->Post(uploadRequestEndpoint, body, slot);
  // A reply that lacks either address counts as a failure even when the call itself succeeded.
  if (err.ok() && (slot.UploadURL.empty() || slot.FileURL.empty())) err = Error::New("no upload address in the reply");
  if (err.ok()) co_return slot;
  auto apiError = std::make_shared<ErrorResponse>();
  if (client->ErrorResponse(err, *apiError)) co_return Fail(Error::Wrap("API error", Error(std::move(apiError))));
  co_return Fail(Error::Wrap("failed to upload file", std::move(err)));
}

asio::awaitable<Result<FilePush>> Service::upload(const types::File& file) const {
  // The same type goes into the upload request, the multipart part and the file push.
  const UploadRequest request{.FileName = file.name,
                              .FileType = file.type.empty() ? "application/octet-stream" : file.type};
  auto slot = co_await requestUpload(request);
  if (!slot) co_return Fail(slot.error());
  if (Error err = co_await sendFile(slot->UploadURL, file, request.FileType); !err.ok()) co_return Fail(std::move(err));
  co_return FilePush{.FileName = request.FileName, .FileType = request.FileType, .FileURL = slot->FileURL};
}

// The upload address is signed: the access token stays with the API host.
asio::awaitable<Error> Service::sendFile(const std::string& address, const types::File& file,
                                         const std::string& type) const {
  UploadForm form = uploadForm(file, type);
  auto res = co_await client_.Post(address, std::move(form.type), std::move(form.body));
  if (!res) co_return Error::Wrap("failed to upload file", res.error());
  // Any 2xx status counts as success.
  if (res->status_code < 200 || res->status_code > 299) co_return Error::New("failed to upload file: got HTTP " + res->status);
  co_return Error{};
}

}  // namespace brimlet::services::pushbullet
