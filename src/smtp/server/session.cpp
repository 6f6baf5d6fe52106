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

Error RelaySession::Data(MessageReader& reader) {
  auto message = reader.ReadAll();
  if (!message) return message.error();
  for (std::string_view chunk : splitStringIntoChunks(*message)) {
    if (Error err = send_(notificationURL_, chunk)) {
      log::Error("Cannot forward message: " + err.text());
      return Error::New("cannot forward message");
    }
  }
  return {};
}

std::unique_ptr<Session> RelayBackend::NewSession(std::string_view) {
  return std::make_unique<RelaySession>(notificationURL_, send_);
}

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
