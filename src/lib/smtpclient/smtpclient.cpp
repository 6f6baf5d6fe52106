/*
 * Speaks the client side of SMTP over a Connection. Every public Client method wraps a private
 * coroutine in ErrorsOnCancel. Each command sets deadline_ with startStep, writes one line through
 * cmd and parses the answer with readReply. hello runs EHLO, falling back to HELO, once and caches
 * the outcome; later commands call it first, so ext_ and auth_ are filled before MAIL, AUTH or
 * STARTTLS read them. PLAIN and CRAM-MD5 plug in through the Auth interface, and DataWriter
 * streams the body through DataEncoder and reads the final reply on Close.
 */
#include "lib/smtpclient/smtpclient.hpp"

#include <cctype>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace brimlet::smtpclient {

namespace {

// Upper bound on the joined text of one multi-line reply; readReply closes the connection past it.
constexpr std::size_t kMaxReply = 1024 * 1024;
// DataWriter sends its encoded buffer once it holds at least this many bytes.
constexpr std::size_t kFlushAt = 32 * 1024;

Error validateLine(std::string_view line) {
  // The explicit length 3 keeps the NUL in the set, since a plain literal would stop at it;
  // refusing these bytes keeps a value from ending the command line and starting another.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::New("a line must not contain CR, LF or NUL");
  }
  return {};
}

Error malformed(std::string_view line) { return Error::New("malformed reply: " + text::Quote(line)); }

class plainAuth final : public Auth {
 public:
  plainAuth(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)), username_(std::move(username)), password_(std::move(password)),
        host_(std::move(host)) {}

  Result<AuthStart> Start(const ServerInfo& server) override {
    // The password would otherwise cross the network readable by anyone on the path.
    if (!server.TLS && !IsLocalhost(server.Name)) return Fail("unencrypted connection");
    // Credentials go only to the host they were made for, compared exactly with the name the
    // Client was created with.
    if (server.Name != host_) return Fail("wrong host name");
    // The PLAIN response is identity, username and password separated by NUL bytes; an empty
    // identity makes it start with a NUL.
    std::string resp = identity_;
    resp += '\0';
    resp += username_;
    resp += '\0';
    resp += password_;
    return AuthStart{"PLAIN", std::move(resp)};
  }

  Result<std::optional<std::string>> Next(std::string_view, bool more) override {
    // PLAIN sends everything in the initial response, so any 334 challenge afterwards is an error;
    // the final answer (more false) ends the exchange with no reply.
    if (more) return Fail("unexpected server challenge");
    return std::optional<std::string>();
  }

 private:
  std::string identity_, username_, password_, host_;
};

class cramMD5Auth final : public Auth {
 public:
  cramMD5Auth(std::string username, std::string secret) : username_(std::move(username)), secret_(std::move(secret)) {}

  // CRAM-MD5 sends no initial response and waits for the server's challenge.
  Result<AuthStart> Start(const ServerInfo&) override { return AuthStart{"CRAM-MD5", std::nullopt}; }

  Result<std::optional<std::string>> Next(std::string_view fromServer, bool more) override {
    if (!more) return std::optional<std::string>();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC-MD5 of the decoded challenge keyed with the secret; MD5 gives 16 bytes, so len ends up
    // 16.
    if (!HMAC(EVP_md5(), secret_.data(), int(secret_.size()), reinterpret_cast<const unsigned char*>(fromServer.data()),
              fromServer.size(), digest, &len)) {
      return Fail("CRAM-MD5: computing the digest failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string resp = username_ + " ";
    for (unsigned int i = 0; i < len; ++i) {
      // Each byte becomes two lower-case hex digits, high nibble first: 0xa7 gives "a7", so the
      // reply is the username, a space and 32 hex digits.
      resp += hex[digest[i] >> 4];
      resp += hex[digest[i] & 15];
    }
    return std::optional<std::string>(std::move(resp));
  }

 private:
  std::string username_, secret_;
};

}  // namespace

// The code is padded to three digits, giving text such as "550 mailbox unavailable".
std::string ReplyError::text() const { return fmt::format("{:03d} {}", code_, msg_); }

// Exact matches only: "LOCALHOST" or other loopback addresses do not count.
bool IsLocalhost(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password, std::string host) {
  return std::make_unique<plainAuth>(std::move(identity), std::move(username), std::move(password), std::move(host));
}

std::unique_ptr<Auth> CRAMMD5Auth(std::string username, std::string secret) {
  return std::make_unique<cramMD5Auth>(std::move(username), std::move(secret));
}

// ---- DataWriter ----

void DataEncoder::Encode(std::string_view in, std::string& out) {
  for (char c : in) {
    // state_ carries the last byte's class across calls, so a CRLF split between two Write calls
    // is still seen as one line end.
    if (state_ == State::CR) {
      // A CR on its own still ends the line, so no byte sequence can end the data early.
      out += '\n';
      state_ = State::BeginLine;
      // For CR followed by LF the LF was just written, so skipping it keeps CRLF as one line end
      // instead of two.
      if (c == '\n') continue;
    }
    // A line that starts with a dot gets a second one, e.g. "a\n.b" becomes "a\r\n..b", so no body
    // line reads as the lone terminating dot.
    if (state_ == State::BeginLine && c == '.') out += '.';
    if (c == '\r') {
      out += '\r';
      state_ = State::CR;
    } else if (c == '\n') {
      // A bare LF is sent as CRLF.
      out += "\r\n";
      state_ = State::BeginLine;
    } else {
      out += c;
      state_ = State::Data;
    }
  }
}

void DataEncoder::Finish(std::string& out) {
  // Completes a trailing CR or an unterminated last line so the terminator ".\r\n" stands on a
  // line of its own; after a line end nothing is added.
  if (state_ == State::CR) out += '\n';
  if (state_ == State::Data) out += "\r\n";
  out += ".\r\n";
  state_ = State::BeginLine;
}

asio::awaitable<Error> DataWriter::Write(std::string_view data) { return ErrorsOnCancel(write(data)); }
asio::awaitable<Error> DataWriter::Close() { return ErrorsOnCancel(close()); }

asio::awaitable<Error> DataWriter::write(std::string_view data) {
  if (closed_) co_return Error::New("write on closed data stream");
  encoder_.Encode(data, out_);
  // Smaller writes stay in out_ until the threshold or close, so one large Write may send far more
  // than kFlushAt at once.
  if (out_.size() >= kFlushAt) co_return co_await flush();
  co_return Error{};
}

asio::awaitable<Error> DataWriter::flush() {
  if (out_.empty()) co_return Error{};
  Connection& conn = client_->conn_;
  // Each flush gets its own command timeout, and out_ is cleared even when the write fails.
  Error err = co_await conn.writeAll(out_, Clock::now() + conn.timeouts().command);
  out_.clear();
  co_return err;
}

asio::awaitable<Error> DataWriter::close() {
  if (closed_) co_return Error::New("data stream already closed");
  // Marked closed before flushing, so a failed close cannot be retried and later Write calls fail.
  closed_ = true;
  encoder_.Finish(out_);
  if (Error err = co_await flush(); !err.ok()) co_return err;
  // The final 250 waits under the dataEnd timeout rather than the command one, since the server
  // answers only after taking the whole message.
  client_->deadline_ = Clock::now() + client_->conn_.timeouts().dataEnd;
  auto reply = co_await client_->readReply(250);
  if (!reply) co_return reply.error();
  co_return Error{};
}

// ---- Client ----

Client::Client(Connection conn, std::string host) : conn_(std::move(conn)), serverName_(std::move(host)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<Result<Client>> Client::New(Connection conn, std::string host) {
  return ErrorsOnCancel(open(std::move(conn), std::move(host)));
}
asio::awaitable<Error> Client::Hello(std::string_view localName) { return ErrorsOnCancel(helloAs(localName)); }
asio::awaitable<std::pair<bool, std::string>> Client::Extension(std::string_view ext) {
  return ErrorsOnCancel(extension(ext));
}
asio::awaitable<Error> Client::StartTLS(std::string_view serverName) { return ErrorsOnCancel(startTLS(serverName)); }
asio::awaitable<Error> Client::Authenticate(Auth& a) { return ErrorsOnCancel(authenticate(a)); }
asio::awaitable<Error> Client::Mail(std::string_view from) { return ErrorsOnCancel(mail(from)); }
asio::awaitable<Error> Client::Rcpt(std::string_view to) { return ErrorsOnCancel(rcpt(to)); }
asio::awaitable<Result<DataWriter>> Client::Data() { return ErrorsOnCancel(data()); }
asio::awaitable<Error> Client::Quit() { return ErrorsOnCancel(quit()); }

asio::awaitable<Result<Client>> Client::open(Connection conn, std::string host) {
  Client c(std::move(conn), std::move(host));
  // The 220 greeting is read under the command timeout; on failure the connection is closed before
  // the error is returned.
  c.deadline_ = Clock::now() + c.conn_.timeouts().command;
  auto greeting = co_await c.readReply(220);
  if (!greeting) {
    c.Close();
    co_return Fail(greeting.error());
  }
  co_return std::move(c);
}

bool Client::IsTLS() const { return conn_.IsTLS(); }

void Client::Close() { conn_.Close(); }

// Every command gets a fresh deadline; readReply and cmd only read deadline_, so a step that skips
// this reuses the previous one.
void Client::startStep() { deadline_ = Clock::now() + conn_.timeouts().command; }

asio::awaitable<Result<std::pair<int, std::string>>> Client::readReply(int expect) {
  int code = 0;
  std::string msg;
  bool first = true;
  // Reads lines until one whose fourth character is not '-': "250-hi", "250-SIZE 10", "250 AUTH
  // PLAIN" give code 250 and message "hi\nSIZE 10\nAUTH PLAIN".
  for (bool more = true; more;) {
    auto line = co_await conn_.readLine(deadline_);
    if (!line) co_return Fail(line.error());
    const std::string& l = *line;
    // Each line needs three digits followed by a space, a hyphen or nothing; anything else closes
    // the connection, as the dialogue can no longer be followed.
    if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
        !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])) ||
        (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
      conn_.Close();
      co_return Fail(malformed(l));
    }
    int lineCode = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    // All lines of one reply must carry the same code.
    if (code != 0 && lineCode != code) {
      conn_.Close();
      co_return Fail(malformed(l));
    }
    code = lineCode;
    more = l.size() > 3 && l[3] == '-';
    if (!first) msg += '\n';
    first = false;
    msg += l.size() > 4 ? std::string_view(l).substr(4) : std::string_view();
    if (msg.size() > kMaxReply) {
      conn_.Close();
      co_return Fail("reply too long");
    }
  }
  // expect 0 takes any code, 1 to 9 match the first digit, 10 to 99 the first two, and anything
  // else the exact code; rcpt passes 25 to accept both 250 and 251.
  bool ok = expect == 0 || (expect < 10 && code / 100 == expect) || (expect >= 10 && expect < 100 && code / 10 == expect) ||
            code == expect;
  // A mismatched code leaves the connection open and returns a ReplyError with the code and joined
  // message.
  if (!ok) co_return Fail(Error::Make<ReplyError>(code, std::move(msg)));
  co_return std::pair<int, std::string>(code, std::move(msg));
}

asio::awaitable<Result<std::pair<int, std::string>>> Client::cmd(int expect, std::string_view line) {
  std::string out(line);
  out += "\r\n";
  if (Error err = co_await conn_.writeAll(out, deadline_); !err.ok()) co_return Fail(err);
  co_return co_await readReply(expect);
}

asio::awaitable<Error> Client::helloAs(std::string_view localName) {
  if (Error err = validateLine(localName); !err.ok()) co_return err;
  // localName_ can only be set before the first greeting, which every other command sends on
  // demand.
  if (didHello_) co_return Error::New("Hello called after other methods");
  localName_ = std::string(localName);
  co_return co_await hello();
}

asio::awaitable<Error> Client::hello() {
  if (!didHello_) {
    // Set before the attempt, so the greeting is sent at most once; helloError_ keeps the result,
    // and every later caller gets the same error back.
    didHello_ = true;
    helloError_ = co_await ehlo();
    // A server that rejects EHLO is retried with HELO, which leaves no extensions recorded.
    if (!helloError_.ok()) helloError_ = co_await helo();
  }
  co_return helloError_;
}

asio::awaitable<Error> Client::ehlo() {
  startStep();
  auto reply = co_await cmd(250, "EHLO " + localName_);
  if (!reply) co_return reply.error();
  ext_.clear();
  auth_.clear();
  auto lines = text::Split(reply->second, "\n");
  // The first line is the server's greeting text and is skipped; each later line is a keyword with
  // optional parameters after the first space.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    auto sp = l.find(' ');
    if (sp == std::string::npos) {
      ext_[l] = "";
    } else {
      ext_[l.substr(0, sp)] = l.substr(sp + 1);
    }
  }
  // The AUTH parameters become the mechanism list, e.g. "PLAIN LOGIN" gives {"PLAIN", "LOGIN"}.
  if (auto it = ext_.find("AUTH"); it != ext_.end()) auth_ = text::Split(it->second, " ");
  co_return Error{};
}

asio::awaitable<Error> Client::helo() {
  startStep();
  ext_.clear();
  auth_.clear();
  auto reply = co_await cmd(250, "HELO " + localName_);
  if (!reply) co_return reply.error();
  co_return Error{};
}

asio::awaitable<std::pair<bool, std::string>> Client::extension(std::string_view ext) {
  if (!(co_await hello()).ok()) co_return std::pair<bool, std::string>(false, "");
  // ext_ keeps keywords as the server sent them, while the query is upper-cased before the lookup.
  auto it = ext_.find(text::AsciiUpper(ext));
  if (it == ext_.end()) co_return std::pair<bool, std::string>(false, "");
  co_return std::pair<bool, std::string>(true, it->second);
}

asio::awaitable<Error> Client::startTLS(std::string_view serverName) {
  if (Error err = co_await hello(); !err.ok()) co_return err;
  startStep();
  auto reply = co_await cmd(220, "STARTTLS");
  if (!reply) co_return reply.error();
  // Anything already received was sent in the clear and must not pass as encrypted.
  if (conn_.buffered() != 0) {
    conn_.Close();
    co_return Error::New("tls: server sent data after its STARTTLS reply");
  }
  if (Error err = co_await conn_.upgradeTLS(serverName, deadline_); !err.ok()) co_return err;
  // A new EHLO over the encrypted channel rebuilds the extension list, replacing what was
  // announced in the clear; hello would return the cached result, since didHello_ is already set.
  co_return co_await ehlo();
}

asio::awaitable<Error> Client::authenticate(Auth& a) {
  if (Error err = co_await hello(); !err.ok()) co_return err;
  auto start = a.Start(ServerInfo{serverName_, conn_.IsTLS(), auth_});
  if (!start) co_return start.error();
  startStep();
  std::string line = "AUTH " + start->proto;
  // An empty initial response is sent as "=", which differs from sending none.
  if (start->toServer) line += " " + (start->toServer->empty() ? std::string("=") : base64::Encode(*start->toServer));
  // Expect 0 accepts any code; the loop below decides by code itself.
  auto reply = co_await cmd(0, line);
  while (true) {
    if (!reply) co_return reply.error();
    auto [code, msg] = *reply;
    std::string fromServer;
    if (code == 334) {
      auto decoded = base64::Decode(msg);
      if (!decoded) {
        (void)co_await cmd(0, "*");
        co_return Error::New("malformed challenge: " + text::Quote(msg));
      }
      fromServer = std::move(*decoded);
    } else if (code == 235) {
      // The 235 text is handed to Next with more false so the mechanism can finish.
      fromServer = msg;
    } else {
      co_return Error::Make<ReplyError>(code, msg);
    }
    auto resp = a.Next(fromServer, code == 334);
    if (!resp) {
      if (code == 334) (void)co_await cmd(0, "*");
      co_return resp.error();
    }
    // An empty response ends the exchange: success after 235, but while a challenge is open the
    // exchange is cancelled and reported as an error.
    if (!*resp) {
      if (code == 334) {
        (void)co_await cmd(0, "*");
        co_return Error::New("authentication exchange ended before the server's answer");
      }
      co_return Error{};
    }
    startStep();
    reply = co_await cmd(0, base64::Encode(**resp));
  }
}

asio::awaitable<Error> Client::mail(std::string_view from) {
  if (Error err = validateLine(from); !err.ok()) co_return err;
  if (Error err = co_await hello(); !err.ok()) co_return err;
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // The body and UTF-8 parameters are added only when the server advertised them.
  if (ext_.contains("8BITMIME")) line += " BODY=8BITMIME";
  if (ext_.contains("SMTPUTF8")) line += " SMTPUTF8";
  startStep();
  auto reply = co_await cmd(250, line);
  if (!reply) co_return reply.error();
  co_return Error{};
}

asio::awaitable<Error> Client::rcpt(std::string_view to) {
  if (Error err = validateLine(to); !err.ok()) co_return err;
  if (Error err = co_await hello(); !err.ok()) co_return err;
  startStep();
  auto reply = co_await cmd(25, "RCPT TO:<" + std::string(to) + ">");
  if (!reply) co_return reply.error();
  co_return Error{};
}

asio::awaitable<Result<DataWriter>> Client::data() {
  if (Error err = co_await hello(); !err.ok()) co_return Fail(err);
  startStep();
  auto reply = co_await cmd(354, "DATA");
  if (!reply) co_return Fail(reply.error());
  co_return DataWriter(*this);
}

asio::awaitable<Error> Client::quit() {
  if (Error err = co_await hello(); !err.ok()) co_return err;
  startStep();
  auto reply = co_await cmd(221, "QUIT");
  // The connection is closed whatever the reply, so the client cannot be used after Quit.
  conn_.Close();
  if (!reply) co_return reply.error();
  co_return Error{};
}

}  // namespace brimlet::smtpclient
