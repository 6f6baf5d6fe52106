/*
 * Runs the SMTP peers the tests talk to. NodePeer spawns node with the JSON options, reads one
 * JSON event per line from its stdout on a reader thread, and lets tests wait on events by name
 * under a mutex and condition variable. ScriptedServer listens on a loopback port chosen by the
 * kernel and serves a single connection on its own thread, answering each CRLF line by its verb
 * from the script. It records raw bytes and command lines under a lock for the test thread to
 * read. TestCA, ScopedCertFile and FromHex are small helpers.
 */
#include "peers/smtp_peers.hpp"

#include "peers/test_ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace brimlet::testpeers {

namespace {

std::string upperVerb(const std::string& line) {
  // Cuts at the first space or colon, so "mail from:<a>" gives "MAIL"; a line with neither, such
  // as "ehlo", is taken whole.
  std::string verb = line.substr(0, line.find_first_of(" :"));
  for (char& c : verb) c = char(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE killing
    // the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

// "<delay MS>" in front of a reply holds it back for MS milliseconds.
bool sendReply(int fd, std::string r) {
  if (r.starts_with("<delay ")) {
    auto close = r.find('>');
    // For "<delay 200>250 OK" the digits start at index 7, so this sleeps 200 ms and then leaves
    // "250 OK".
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.substr(7, close - 7))));
    r.erase(0, close + 1);
  }
  return sendAll(fd, r + "\r\n");
}

}  // namespace

const TestCA& TestCA::Get() {
  // Function-local statics are made once per process on first use; the certificate folder is
  // removed at exit when certs is destroyed.
  static const brimlet::testpeers::TestCertificates certs("DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
  static const TestCA ca{certs.dir, certs.ca_file, certs.other_ca_file, certs.cert_file, certs.key_file};
  return ca;
}

ScopedCertFile::ScopedCertFile(const std::string& file) {
  // The earlier value is kept so the destructor can restore it, or unset the variable when there
  // was none.
  if (const char* v = std::getenv("SSL_CERT_FILE")) {
    had_ = true;
    old_ = v;
  }
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
  if (had_) {
    ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Reads pairs of hex digits, so "0a0" gives one byte of value 10 and drops the trailing odd
  // digit; a non-hex pair makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// ---- NodePeer ----

NodePeer::NodePeer(nlohmann::json options, bool mayFail) {
  int inPipe[2], outPipe[2];
  // O_CLOEXEC keeps the unused pipe ends out of node, while the dup2 actions below give it clean
  // copies as stdin and stdout.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  const std::string script = std::string(BRIMLET_TEST_DIR) + "/peers/smtp_peer.js";
  const std::string opts = options.dump();
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(opts.c_str()), nullptr};
  int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // The child's ends are closed above so that read on out_ returns 0 once node exits; otherwise
  // readLoop would never see EOF.
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start node");
  }
  reader_ = std::thread([this] { readLoop(); });
  // Returns empty on EOF or after the 20 s default, and leaves port_ at 0 when mayFail allows
  // that.
  auto ev = WaitFor("listening");
  if (ev.empty()) {
    if (mayFail) return;
    throw std::runtime_error("smtp peer did not start (is tests/peers/node_modules installed?)");
  }
  port_ = ev.front()["port"].get<int>();
}

NodePeer::~NodePeer() {
  if (in_ >= 0) ::close(in_);
  // Waits up to 100 polls of 50 ms, about 5 s, for node to exit by itself before SIGKILL.
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Joined only after the child is reaped, because the reader stops only at EOF on node's stdout.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void NodePeer::readLoop() {
  std::string buf;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, std::size_t(n));
    std::size_t nl;
    // A partial last line stays in buf until the next read completes it; lines that are not JSON
    // are skipped.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Lets WaitFor stop waiting once node has gone, instead of running to the limit.
  eof_ = true;
  cv_.notify_all();
}

std::vector<nlohmann::json> NodePeer::Events(const std::string& event) {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.value("event", "") == event) out.push_back(e);
  }
  return out;
}

std::vector<nlohmann::json> NodePeer::WaitFor(const std::string& event, std::size_t n,
                                              std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  auto count = [&] {
    std::size_t c = 0;
    for (const auto& e : events_) c += e.value("event", "") == event;
    return c;
  };
  cv_.wait_for(lock, limit, [&] { return eof_ || count() >= n; });
  // Events locks mu_ again, and std::mutex is not recursive, so the lock must be released first.
  lock.unlock();
  return Events(event);
}

std::vector<std::string> NodePeer::Commands() {
  // The server logs QUIT after the message event; the closed session means every command is in.
  WaitFor("close", 1, std::chrono::seconds(5));
  std::vector<std::string> out;
  for (const auto& e : Events("command")) out.push_back(e["line"].get<std::string>());
  return out;
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel pick a free port; getsockname below reads it back.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last so that port_ and listen_ are set before serve runs.
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  // serve polls with a 50 ms timeout and checks stop_, so the join waits at most about that long.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_);
}

std::string ScriptedServer::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> ScriptedServer::Commands() {
  std::lock_guard lock(mu_);
  return commands_;
}

bool ScriptedServer::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_; });
}

std::string ScriptedServer::reply(const std::string& verb) {
  static const std::map<std::string, std::string> defaults = {
      {"greeting", "220 scripted ESMTP"}, {"EHLO", "250-scripted\r\n250 8BITMIME"},
      {"DATA", "354 go ahead"},           {".", "250 queued"},
      {"QUIT", "221 bye"},                {"STARTTLS", "454 not available"},
      {"AUTH", "235 accepted"},
  };
  // With replies {"A","B"} the calls return A, B, B, B: the index stops at the last entry. An
  // empty list falls through to the defaults. used_ is touched only from the serve thread.
  auto it = script_.find(verb);
  if (it != script_.end() && !it->second.empty()) {
    std::size_t& n = used_[verb];
    const std::string& r = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return r;
  }
  auto d = defaults.find(verb);
  if (d != defaults.end()) return d->second;
  // The check on verb stops the recursion when "other" itself has no reply.
  if (verb != "other" && script_.contains("other")) return reply("other");
  return "250 OK";
}

void ScriptedServer::serve() {
  int fd = -1;
  // Only the first client is accepted; later connections are never served.
  while (!stop_ && fd < 0) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  auto finish = [&] {
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  };
  // closed_ is set even when no client came, so WaitClosed does not hang after stop.
  if (fd < 0) return finish();
  auto answer = [&](const std::string& verb) {
    std::string r = reply(verb);
    if (r == "<drop>") return false;
    if (r == "<silent>") return true;
    return sendReply(fd, r);
  };
  if (!answer("greeting")) return finish();
  std::string buf;
  bool inData = false;
  char chunk[4096];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      // received_ holds every byte, message data included, while commands_ gets only lines read
      // outside DATA mode.
      received_.append(chunk, std::size_t(n));
    }
    buf.append(chunk, std::size_t(n));
    bool keep = true;
    std::size_t nl;
    while (keep && (nl = buf.find("\r\n")) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      if (inData) {
        // Only a line of exactly "." ends the data; data lines are neither recorded nor
        // dot-unstuffed.
        if (line == ".") {
          inData = false;
          keep = answer(".");
        }
        continue;
      }
      {
        std::lock_guard lock(mu_);
        commands_.push_back(line);
      }
      std::string verb = upperVerb(line);
      std::string r = reply(verb);
      // The command is already logged, but nothing is sent before the socket closes.
      if (r == "<drop>") {
        keep = false;
        break;
      }
      if (r != "<silent>") keep = sendReply(fd, r);
      // Data mode starts only when the DATA reply begins with 354, so a script answering DATA with
      // an error stays in command mode.
      if (verb == "DATA" && r.rfind("354", 0) == 0) inData = true;
      // QUIT is answered first and then ends the session.
      if (verb == "QUIT") keep = false;
    }
    if (!keep) break;
  }
  finish();
}

}  // namespace brimlet::testpeers
