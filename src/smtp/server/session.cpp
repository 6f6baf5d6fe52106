#include "smtp/server/session.hpp"

#include "base/log.hpp"

namespace brimlet::smtp::server {

Error RelaySession::Mail(std::string_view from, const Parameters&) {
  from_ = std::string(from);
  return {};
}

Error RelaySession::Rcpt(std::string_view to, const Parameters&) {
  rcpt_.emplace_back(to);
  return {};
}

void RelaySession::Reset() {
  // The envelope is never used, but a long-lived connection must not grow it without bound.
  from_.clear();
  rcpt_.clear();
}

asio::awaitable<Error> RelaySession::Forward(std::string_view message) const {
  for (std::string_view chunk : splitStringIntoChunks(message)) {
    if (Error err = co_await backend_.send_(backend_.notificationURL_, chunk)) co_return err;
  }
  co_return Error();
}

asio::awaitable<Error> RelaySession::Data(MessageReader& reader) {
  auto message = reader.ReadAll();
  if (!message) co_return message.error();
  Error err = co_await Forward(*message);
  if (err) {
    log::Error("Cannot forward message: " + err.text());
    co_return Error::New("cannot forward message");
  }
  co_return Error();
}

std::unique_ptr<Session> RelayBackend::NewSession(std::string_view) { return std::make_unique<RelaySession>(*this); }

std::vector<std::string_view> splitStringIntoChunks(std::string_view text) {
  constexpr std::size_t kChunk = 4000;
  constexpr std::size_t kLeastCut = 3995;
  std::vector<std::string_view> chunks;
  while (text.size() > kChunk) {
    std::size_t cut = kChunk;
    while (cut > kLeastCut && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) chunks.push_back(text);
  return chunks;
}

}  // namespace brimlet::smtp::server
