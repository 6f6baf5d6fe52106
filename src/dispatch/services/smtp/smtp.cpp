/*
 * Sends a notification as e-mail over SMTP. Send wraps send, which builds the config for this
 * send, connects with implicit TLS or plain, and hands the session to doSend. doSend greets the
 * server, upgrades with StartTLS when asked, authenticates, then runs one MAIL/RCPT/DATA
 * transaction per recipient through sendToRecipient before QUIT. The body is plain text, or
 * multipart/alternative with plain and HTML parts when UseHTML is set, and it is wrapped in
 * multipart/mixed with base64 attachments when files are given. Every step's error is wrapped with
 * a numeric id and the fixed text from failMessage.
 */
#include "dispatch/services/smtp/smtp.hpp"

#include "base/base64.hpp"
#include "base/clock.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "dispatch/services/smtp/failures.hpp"
#include "lib/smtpclient/smtpclient.hpp"

namespace brimlet::services::smtp {

namespace {

using failures::FailureID;

// These ids go to failures::Wrap; failMessage maps each id to its text and failures::IDOf reads it
// back, so a caller can tell the failed step without parsing text.
enum : FailureID {
  FailGetSMTPClient = 1,
  FailEnableStartTLS = 2,
  FailAuthType = 3,
  FailAuthenticating = 4,
  FailSendRecipient = 5,
  FailClosingSession = 6,
  FailPlainHeader = 7,
  FailHTMLHeader = 8,
  FailMultiEndHeader = 9,
  FailTemplate = 10,
  FailWriteMessage = 11,
  FailCreateMessage = 12,
  FailSetRcpt = 13,
  FailMessageStream = 14,
  FailWriteHeaders = 15,
  FailCloseStream = 16,
  FailConnect = 17,
  FailCreateClient = 18,
  FailApplySendParams = 19,
  FailHandshake = 20,
};

// Ids not listed fall to the default text. Only FailAuthType has a %s, which getAuth fills with
// the method's name.
std::string_view failMessage(FailureID id) {
  switch (id) {
    case FailGetSMTPClient: return "error getting SMTP client";
    case FailEnableStartTLS: return "error enabling StartTLS";
    case FailAuthType: return "invalid authorization method '%s'";
    case FailAuthenticating: return "error authenticating";
    case FailSendRecipient: return "error sending message to recipient";
    case FailClosingSession: return "error closing session";
    case FailPlainHeader: return "error writing plain header";
    case FailHTMLHeader: return "error writing HTML header";
    case FailMultiEndHeader: return "error writing multipart end header";
    case FailTemplate: return "error applying message template";
    case FailWriteMessage: return "error writing message";
    case FailCreateMessage: return "error creating new message";
    case FailSetRcpt: return "error setting RCPT";
    case FailMessageStream: return "error creating message stream";
    case FailWriteHeaders: return "error writing message headers";
    case FailCloseStream: return "error closing message stream";
    case FailConnect: return "error connecting to server";
    case FailCreateClient: return "error creating smtp client";
    case FailApplySendParams: return "error applying params to send config";
    case FailHandshake: return "server did not accept the handshake";
    default: return "an unknown error occurred";
  }
}

// Wraps err under the id's fixed text. An empty err, as getAuth passes, gives a failure whose text
// is the message alone.
Error fail(FailureID id, Error err, const std::vector<text::Arg>& values = {}) {
  return failures::Wrap(std::string(failMessage(id)), id, std::move(err), values);
}

const char kContentPlain[] = "text/plain; charset=\"UTF-8\"";
const char kContentHTML[] = "text/html; charset=\"UTF-8\"";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Content-Type must stay the last entry, because sendToRecipient rewrites headers.back() to
// multipart/mixed when files are attached. With UseHTML, the boundary is the one doSend made for
// this session.
Headers getHeaders(const Config& config, const std::string& toAddress, const std::string& subject,
                   const std::string& boundary) {
  return {
      {"Subject", subject},
      {"Date", clock::MailDate(std::chrono::system_clock::now())},
      {"To", toAddress},
      {"From", config.FromName + " <" + config.FromAddress + ">"},
      {"MIME-version", "1.0"},
      {"Content-Type", config.UseHTML ? "multipart/alternative; boundary=" + boundary : kContentPlain},
  };
}

// All values are checked before any header is written, so a rejected value leaves no earlier
// header in the stream. The final blank line ends the header block.
asio::awaitable<Error> writeHeaders(smtpclient::DataWriter& w, const Headers& headers) {
  // Values come from the notification URL: a line break would start headers of its own.
  for (const auto& [name, value] : headers) {
    if (value.find_first_of("\r\n") != std::string::npos) {
      co_return Error::New(fmt::format("header {} must not contain CR or LF", name));
    }
  }
  for (const auto& [name, value] : headers) {
    if (Error err = co_await w.Write(name + ": " + value + "\n"); !err.ok()) co_return err;
  }
  co_return co_await w.Write("\n");
}

asio::awaitable<Error> writeMultipartHeader(smtpclient::DataWriter& w, const std::string& boundary,
                                            std::string_view contentType) {
  // With a content type, this opens a part ("--b", its Content-Type and a blank line). With an
  // empty one, it writes the closing delimiter "--b--" that ends the multipart body.
  std::string head = "\n\n--" + boundary + (contentType.empty() ? "--" : "\n");
  if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\n\n";
  co_return co_await w.Write(head);
}

// A MIME parameter: quoted when plain printable ASCII, else RFC 2231 UTF-8 percent-encoded.
std::string mimeParam(std::string_view name, std::string_view value) {
  bool plain = true;
  // A quote, a backslash, a control byte or any byte from 0x7f up forces the encoded form.
  for (unsigned char c : value) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (plain) return fmt::format("{}=\"{}\"", name, value);
  // For example, a UTF-8 "résumé.pdf" gives name*=UTF-8''r%C3%A9sum%C3%A9.pdf: each byte that is
  // not a letter, a digit or one of the listed marks becomes %XX.
  std::string out = std::string(name) + "*=UTF-8''";
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// One attachment of a multipart/mixed body, its content in base64 lines of 76.
std::string attachmentPart(const std::string& boundary, const types::File& file) {
  // The part's type is file.type, and the file name appears twice: as the Content-Type name and as
  // the Content-Disposition filename.
  std::string part = "\n--" + boundary + "\nContent-Type: " + file.type + "; " + mimeParam("name", file.name) +
                     "\nContent-Disposition: attachment; " + mimeParam("filename", file.name) +
                     "\nContent-Transfer-Encoding: base64\n\n";
  const std::string encoded = base64::Encode(file.bytes());
  // This reserves one newline per full line plus one for the last line. For example, 200 encoded
  // characters become lines of 76, 76 and 48.
  part.reserve(part.size() + encoded.size() + encoded.size() / 76 + 1);
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    part.append(encoded, i, 76);
    part.push_back('\n');
  }
  return part;
}

// This is called once per session for HTML and once per recipient for a mixed body, so nested
// multipart levels get separate random boundaries.
std::string newBoundary() {
  std::random_device rd;
  std::uint64_t v = (std::uint64_t(rd()) << 32) | rd();
  return fmt::format("{:x}", v >> 1);
}

// Holds the user and access token given to OAuth2Auth; getAuth passes Config::Password as the
// token.
class oauth2Auth final : public smtpclient::Auth {
 public:
  oauth2Auth(std::string username, std::string accessToken)
      : username(std::move(username)), accessToken(std::move(accessToken)) {}

  Result<smtpclient::AuthStart> Start(const smtpclient::ServerInfo& server) override {
    // A bearer token is as good as a password to whoever reads it on the way.
    if (!server.TLS && !smtpclient::IsLocalhost(server.Name)) return Fail("unencrypted connection");
    // The XOAUTH2 initial response is "user=<name>", a 0x01 byte, "auth=Bearer <token>", then two
    // 0x01 bytes to close it.
    std::string resp = "user=" + username + "\x01" + "auth=Bearer " + accessToken + "\x01\x01";
    return smtpclient::AuthStart{"XOAUTH2", std::move(resp)};
  }

  // A challenge after the initial response carries the server's error; the empty
  // answer lets it send its final refusal.
  Result<std::optional<std::string>> Next(std::string_view, bool more) override {
    if (more) return std::optional<std::string>(std::string());
    // When more is false, the server has finished and there is nothing left to answer.
    return std::optional<std::string>();
  }

 private:
  std::string username;
  std::string accessToken;
};

// A null pointer (authType::None) tells doSend to skip AUTH. Any value without a case here, such
// as Unknown, fails with its name in the text, e.g. "invalid authorization method 'Unknown'".
Result<std::unique_ptr<smtpclient::Auth>> getAuth(const Config& config) {
  switch (config.Auth) {
    case authType::None: return nullptr;
    case authType::Plain: return smtpclient::PlainAuth("", config.Username, config.Password, config.Host);
    case authType::CRAMMD5: return smtpclient::CRAMMD5Auth(config.Username, config.Password);
    case authType::OAuth2: return OAuth2Auth(config.Username, config.Password);
    default: return Fail(fail(FailAuthType, {}, {String(config.Auth)}));
  }
}

struct clientConnection {
  smtpclient::Client client;
  bool useImplicitTLS;
};

// Implicit TLS is used when it is chosen, or under Auto on port 465. For example, Auto on 587
// dials plain and leaves encryption to StartTLS. The flag is returned so that doSend does not try
// StartTLS on a connection that is already TLS.
asio::awaitable<Result<clientConnection>> getClientConnection(const Config& config) {
  const bool useImplicitTLS = config.Encryption == encMethod::ImplicitTLS ||
                              (config.Encryption == encMethod::Auto && config.Port == 465);
  // g++ 12 mishandles co_await inside a conditional expression.
  Result<smtpclient::Connection> conn = Fail("not connected");
  if (useImplicitTLS) {
    conn = co_await smtpclient::DialTLS(config.Host, config.Port, config.Host);
  } else {
    conn = co_await smtpclient::Dial(config.Host, config.Port);
  }
  if (!conn) co_return Fail(fail(FailConnect, conn.error()));
  auto client = co_await smtpclient::Client::New(std::move(*conn), config.Host);
  if (!client) co_return Fail(fail(FailCreateClient, client.error()));
  co_return clientConnection{std::move(*client), useImplicitTLS};
}

}  // namespace

std::unique_ptr<smtpclient::Auth> OAuth2Auth(std::string username, std::string accessToken) {
  return std::make_unique<oauth2Auth>(std::move(username), std::move(accessToken));
}

asio::awaitable<Error> Service::Initialize(const url::URL& configURL, types::LoggerPtr logger) {
  // The metadata defaults only decide what GetURL leaves out; the initial values stand.
  if (Error err = initConfig(configURL, std::move(logger), Defaults::Skip); !err.ok()) co_return err;
  // Unknown auth is settled once here: a username means Plain and no username means None, so
  // credentials in a URL without an auth key still log in.
  if (config_->Auth == authType::Unknown) {
    config_->Auth = config_->Username.empty() ? authType::None : authType::Plain;
  }
  co_return Error{};
}

// A cancelled send drops its connection and yields the interrupted step's failure.
asio::awaitable<Error> Service::Send(std::string_view message, types::Params* params) {
  return smtpclient::ErrorsOnCancel(send(message, params));
}

asio::awaitable<Error> Service::send(std::string_view message, types::Params* params) {
  // config is this send's configuration with the params applied; doSend changes it through
  // FixEmailTags.
  auto [config, err] = configWith(params);
  if (!err.ok()) co_return fail(FailApplySendParams, err);
  auto conn = co_await getClientConnection(config);
  if (!conn) co_return fail(FailGetSMTPClient, conn.error());
  // Named, not a temporary in the awaited call: g++ 12 frees such a temporary twice.
  const types::Files none;
  // A send without params goes with no attachments.
  const types::Files& files = params ? params->files : none;
  co_return co_await doSend(conn->client, config, conn->useImplicitTLS, message, files);
}

asio::awaitable<Error> Service::doSend(smtpclient::Client& client, Config& config, bool useImplicitTLS,
                                       std::string_view message, const types::Files& files) {
  // This runs before any command uses the addresses.
  config.FixEmailTags();
  // Order matters: greeting, then optional StartTLS, then AUTH, then mail. Authenticating before
  // StartTLS would send the credentials unencrypted.
  if (Error err = co_await client.Hello(resolveClientHost(config)); !err.ok()) co_return fail(FailHandshake, err);
  // The boundary goes into multipartBoundary_ for getHeaders and writeMultipartMessage. It is made
  // once per session, so every recipient's mail shares it.
  if (config.UseHTML) multipartBoundary_ = newBoundary();
  if (config.UseStartTLS && !useImplicitTLS) {
    // If the server does not report the extension, the session goes on unencrypted and only a
    // warning is logged.
    if ((co_await client.Extension("StartTLS")).first) {
      if (Error err = co_await client.StartTLS(config.Host); !err.ok()) co_return fail(FailEnableStartTLS, err);
    } else {
      Logf("Warning: StartTLS enabled, but server did not report support for it. Connection is NOT encrypted");
    }
  }
  auto auth = getAuth(config);
  if (!auth) co_return auth.error();
  // A null auth (None) skips AUTH entirely.
  if (*auth) {
    if (Error err = co_await client.Authenticate(**auth); !err.ok()) co_return fail(FailAuthenticating, err);
  }
  // The first recipient that fails ends the send: later recipients get nothing and QUIT is not
  // sent, while earlier recipients already have their mail.
  for (const auto& to : config.ToAddresses) {
    if (Error err = co_await sendToRecipient(client, config, message, files, to); !err.ok()) {
      co_return fail(FailSendRecipient, err);
    }
    Logf("Mail successfully sent to \"{}\"!\n", to);
  }
  if (Error err = co_await client.Quit(); !err.ok()) co_return fail(FailClosingSession, err);
  co_return Error{};
}

asio::awaitable<Error> Service::sendToRecipient(smtpclient::Client& client, const Config& config,
                                                std::string_view message, const types::Files& files,
                                                const std::string& to) {
  // Each recipient gets one transaction: MAIL FROM, RCPT TO for this one address, then DATA, whose
  // writer takes the headers and the body.
  if (Error err = co_await client.Mail(config.FromAddress); !err.ok()) co_return fail(FailCreateMessage, err);
  if (Error err = co_await client.Rcpt(to); !err.ok()) co_return fail(FailSetRcpt, err);
  auto w = co_await client.Data();
  if (!w) co_return fail(FailMessageStream, w.error());
  Headers headers = getHeaders(config, to, config.Subject, multipartBoundary_);
  // With files, the message as it would be without them is the first part of a mixed body.
  const std::string mixed = files.empty() ? std::string() : newBoundary();
  if (!mixed.empty()) {
    // This relies on getHeaders putting Content-Type last; its old value becomes the type of the
    // first part.
    std::string& contentType = headers.back().second;
    const std::string first = "--" + mixed + "\nContent-Type: " + contentType + "\n\n";
    contentType = "multipart/mixed; boundary=" + mixed;
    if (Error err = co_await writeHeaders(*w, headers); !err.ok()) co_return fail(FailWriteHeaders, err);
    if (Error err = co_await w->Write(first); !err.ok()) co_return fail(FailWriteHeaders, err);
  } else if (Error err = co_await writeHeaders(*w, headers); !err.ok()) {
    co_return fail(FailWriteHeaders, err);
  }
  if (config.UseHTML) {
    if (Error err = co_await writeMultipartMessage(*w, message); !err.ok()) co_return err;
  } else {
    if (Error err = co_await writeMessagePart(*w, message, "plain"); !err.ok()) co_return err;
  }
  // The loop runs only when there are files, so mixed is never empty here.
  for (const auto& file : files) {
    if (Error err = co_await w->Write(attachmentPart(mixed, file)); !err.ok()) co_return fail(FailWriteMessage, err);
  }
  if (!mixed.empty()) {
    if (Error err = co_await w->Write("\n--" + mixed + "--\n"); !err.ok()) co_return fail(FailWriteMessage, err);
  }
  if (Error err = co_await w->Close(); !err.ok()) co_return fail(FailCloseStream, err);
  co_return Error{};
}

asio::awaitable<Error> Service::writeMessagePart(smtpclient::DataWriter& w, std::string_view message,
                                                 const std::string& templateName) {
  // A template named "plain" or "HTML", if one exists, renders the message as its "message" value;
  // otherwise the message is written as it is.
  if (const auto* tpl = GetTemplate(templateName)) {
    auto out = tpl->Execute({{"message", std::string(message)}});
    if (!out) co_return fail(FailTemplate, out.error());
    if (Error err = co_await w.Write(*out); !err.ok()) co_return fail(FailTemplate, err);
    co_return Error{};
  }
  if (Error err = co_await w.Write(message); !err.ok()) co_return fail(FailWriteMessage, err);
  co_return Error{};
}

// The body is the plain part, then the HTML part, then the closing delimiter, all using the
// boundary that doSend set. The same message feeds both parts through their own templates.
asio::awaitable<Error> Service::writeMultipartMessage(smtpclient::DataWriter& w, std::string_view message) {
  if (Error err = co_await writeMultipartHeader(w, multipartBoundary_, kContentPlain); !err.ok()) {
    co_return fail(FailPlainHeader, err);
  }
  if (Error err = co_await writeMessagePart(w, message, "plain"); !err.ok()) co_return err;
  if (Error err = co_await writeMultipartHeader(w, multipartBoundary_, kContentHTML); !err.ok()) {
    co_return fail(FailHTMLHeader, err);
  }
  if (Error err = co_await writeMessagePart(w, message, "HTML"); !err.ok()) co_return err;
  if (Error err = co_await writeMultipartHeader(w, multipartBoundary_, ""); !err.ok()) co_return fail(FailMultiEndHeader, err);
  co_return Error{};
}

std::string Service::resolveClientHost(const Config& config) {
  // Any value other than "auto" is sent as it is, including the default "localhost".
  if (config.ClientHost != "auto") return config.ClientHost;
  // The zeroed buffer and the size minus one keep a terminating NUL even when a long name is
  // truncated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    Logf("Failed to get hostname, falling back to localhost: {}", std::strerror(errno));
    return "localhost";
  }
  return name;
}

}  // namespace brimlet::services::smtp
