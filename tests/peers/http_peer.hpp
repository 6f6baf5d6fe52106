#pragma once
// A scriptable HTTP server on 127.0.0.1 (tests/peers/http_peer.py) for tests, and a
// throw-away CA with a server certificate made by the openssl tool at test time.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "platform/http.hpp"
#include "peers/test_ca.hpp"
#include "platform/json.hpp"

extern char** environ;

namespace brimlet::testpeers {

// CA and a server certificate for 127.0.0.1, localhost and api.fixed.test, made once.
struct HttpTestCA {
  static const TestCertificates& Get() {
    static const TestCertificates ca("DNS:localhost,DNS:api.fixed.test,IP:127.0.0.1");
    return ca;
  }
};

// Sets (or unsets, for nullptr) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

class HttpPeer {
 public:
  // tls: serve HTTPS with the test CA's server certificate.
  explicit HttpPeer(bool tls = false) : tls_(tls) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", std::string(BRIMLET_TEST_DIR) + "/peers/http_peer.py"};
    if (tls) {
      const auto& ca = HttpTestCA::Get();
      args.insert(args.end(), {"--tls", ca.cert_file, ca.key_file});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start python3");
    }
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    bool got = f && std::fgets(line, sizeof line, f) && std::sscanf(line, "PORT %d", &port_) == 1;
    if (f) std::fclose(f);
    if (!got) {
      Stop();
      throw std::runtime_error("http peer did not start");
    }
  }
  ~HttpPeer() { Stop(); }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with tls).
  std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

  // The requests recorded since the last call, oldest first.
  std::vector<json::Value> Records() const {
    http::Client c(http::Options{.extra_ca_file = tls_ ? HttpTestCA::Get().ca_file : std::string()});
    auto r = async::RunSync(c.WithoutProxy().Get(base() + "/_log?clear=1"));
    if (!r) throw std::runtime_error("log: " + r.error().text());
    auto v = json::Parse(r->body);
    if (!v || !v->is_array()) throw std::runtime_error("log: bad JSON");
    return v->as_array();
  }

  // The one request recorded since the last call.
  json::Value Last() const {
    auto all = Records();
    if (all.empty()) throw std::runtime_error("no request recorded");
    return all.back();
  }

  // The values of a recorded request's header (exact name as sent).
  static std::vector<std::string> HeaderValues(const json::Value& record, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& pair : record.Find("headers")->as_array()) {
      if (pair.as_array()[0].as_string() == name) out.push_back(pair.as_array()[1].as_string());
    }
    return out;
  }
  static std::string Str(const json::Value& record, std::string_view member) {
    const json::Value* v = record.Find(member);
    return v && v->is_string() ? v->as_string() : std::string();
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace brimlet::testpeers
