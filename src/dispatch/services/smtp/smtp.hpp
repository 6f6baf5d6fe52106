/*
 * Holds the SMTP service's configuration, its enum settings and the Service that sends with them.
 * Config keeps host, port and credentials in the URL's authority and every other field in query
 * keys, as listed in FieldsOf. authTypeVals and encMethodVals expose the enum values together with
 * the formatters the config layer uses to print and parse them. Service settles the auth method in
 * Initialize; each Send then opens one session and shares the HTML boundary between its private
 * steps through multipartBoundary_.
 */
#pragma once
// The e-mail service: one SMTP session per send, one mail transaction per recipient.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/service.hpp"
#include "lib/smtpclient/smtpclient.hpp"

namespace brimlet::services::smtp {

// The numbers match the order of the names in each Enum() formatter, which prints by index.
// Unknown only marks "not chosen" and is replaced in Initialize.
enum class authType : std::int64_t { None = 0, Plain = 1, CRAMMD5 = 2, Unknown = 3, OAuth2 = 4 };
// Auto picks implicit TLS on port 465; on any other port it uses a plain connection, which
// StartTLS may upgrade.
enum class encMethod : std::int64_t { None = 0, ExplicitTLS = 1, ImplicitTLS = 2, Auto = 3 };

// These are named constants for the config layer, e.g. AuthTypes.Plain. Enum() returns the one
// shared formatter that Config::Enums hands out for the Auth field.
struct authTypeVals {
  authType None = authType::None;
  authType Plain = authType::Plain;
  authType CRAMMD5 = authType::CRAMMD5;
  authType Unknown = authType::Unknown;
  authType OAuth2 = authType::OAuth2;
  const types::EnumFormatter& Enum() const;
};
inline constexpr authTypeVals AuthTypes{};

struct encMethodVals {
  encMethod None = encMethod::None;
  encMethod ExplicitTLS = encMethod::ExplicitTLS;
  encMethod ImplicitTLS = encMethod::ImplicitTLS;
  encMethod Auto = encMethod::Auto;
  const types::EnumFormatter& Enum() const;
};
inline constexpr encMethodVals EncMethods{};

std::string String(authType a);
std::string String(encMethod e);

struct Config final : types::ServiceConfig {
  std::string Host;
  std::string Username;
  std::string Password;
  // SetURL keeps this value when the URL's port is missing or does not parse.
  std::uint16_t Port = 25;
  std::string FromAddress;
  std::string FromName;
  std::vector<std::string> ToAddresses;
  std::string Subject;
  // Initialize turns Unknown into Plain or None, depending on whether Username is set.
  authType Auth = authType::Unknown;
  encMethod Encryption = encMethod::Auto;
  // This is ignored under implicit TLS; when the server lacks StartTLS support, only a warning is
  // logged.
  bool UseStartTLS = true;
  bool UseHTML = false;
  // "auto" asks the OS through gethostname; any other value goes into the greeting as it is.
  std::string ClientHost = "localhost";

  types::EnumMap Enums() const override;
  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override;
  Config Clone() const { return *this; }
  // Query decoding turns "+" into a space; this puts address tags back.
  void FixEmailTags();
};

// Host, user, pass and port come from the URL's authority and the other fields from query keys.
// Password carries the access token when Auth is OAuth2, since getAuth passes it to OAuth2Auth.
constexpr auto FieldsOf(const Config*) {
  return format::Fields<Config>(
      format::Field("Host", &Config::Host, {.url = "host", .desc = "SMTP server hostname or IP address"}),
      format::Field("Username", &Config::Username, {.url = "user", .def = "", .desc = "SMTP server username"}),
      format::Field("Password", &Config::Password,
                    {.url = "pass", .def = "", .desc = "SMTP server password or hash (for OAuth2)"}),
      format::Field("Port", &Config::Port,
                    {.url = "port", .def = "25", .desc = "SMTP server port, common ones are 25, 465, 587 or 2525"}),
      format::Field("FromAddress", &Config::FromAddress,
                    {.key = "fromaddress,from", .desc = "E-mail address that the mail are sent from"}),
      format::Field("FromName", &Config::FromName, {.key = "fromname", .optional = "", .desc = "Name of the sender"}),
      format::Field("ToAddresses", &Config::ToAddresses,
                    {.key = "toaddresses,to", .desc = "List of recipient e-mails separated by \",\" (comma)"}),
      format::Field("Subject", &Config::Subject,
                    {.key = "subject,title", .def = "Brimlet Notification", .desc = "The subject of the sent mail"}),
      format::Field("Auth", &Config::Auth, {.key = "auth", .def = "Unknown", .desc = "SMTP authentication method"}),
      format::Field("Encryption", &Config::Encryption, {.key = "encryption", .def = "Auto", .desc = "Encryption method"}),
      format::Field("UseStartTLS", &Config::UseStartTLS,
                    {.key = "usestarttls,starttls", .def = "Yes", .desc = "Whether to use StartTLS encryption"}),
      format::Field("UseHTML", &Config::UseHTML,
                    {.key = "usehtml", .def = "No", .desc = "Whether the message being sent is in HTML"}),
      format::Field("ClientHost", &Config::ClientHost,
                    {.key = "clienthost",
                     .def = "localhost",
                     .desc = "The client host name sent to the SMTP server during HELLO phase. If set to \"auto\" it "
                             "will use the OS hostname"}));
}

// The XOAUTH2 mechanism: a bearer token for the user.
std::unique_ptr<smtpclient::Auth> OAuth2Auth(std::string username, std::string accessToken);

// Each Send works on its own config from configWith; the only session state the service keeps is
// multipartBoundary_.
class Service final : public standard::ConfigService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;
  // Files go as attachments of the mail, whatever the configuration.
  bool SendsFiles(const url::URL&) const override { return true; }

  using ConfigService::config;

 private:
  asio::awaitable<Error> send(std::string_view message, types::Params* params);
  asio::awaitable<Error> doSend(smtpclient::Client& client, Config& config, bool useImplicitTLS,
                                std::string_view message, const types::Files& files);
  // doSend calls this once per address, in ToAddresses order, on the same open session.
  asio::awaitable<Error> sendToRecipient(smtpclient::Client& client, const Config& config, std::string_view message,
                                         const types::Files& files, const std::string& to);
  asio::awaitable<Error> writeMessagePart(smtpclient::DataWriter& w, std::string_view message,
                                          const std::string& templateName);
  asio::awaitable<Error> writeMultipartMessage(smtpclient::DataWriter& w, std::string_view message);
  std::string resolveClientHost(const Config& config);

  // doSend sets this only when UseHTML is on. getHeaders (through sendToRecipient) and
  // writeMultipartMessage read it, so it must be set before the first recipient.
  std::string multipartBoundary_;
};

}  // namespace brimlet::services::smtp
