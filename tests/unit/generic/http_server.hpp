#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and
// answers each with what the handler returns, one connection per request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_http {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
    }
    return false;
  }
};

struct Response {
  std::string status = "200 OK";  // code and reason as written on the status line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool reset = false;  // close the connection without answering
};

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit Server(Handler handler = [](const Request&) { return Response{}; }) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string Base() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  // Reads until the buffer holds n bytes or the peer stops; false on timeout or close.
  static bool Fill(int c, std::string& buf, std::size_t n) {
    char tmp[16384];
    while (buf.size() < n) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      ssize_t r = ::recv(c, tmp, sizeof tmp, 0);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(r));
    }
    return true;
  }

  static void SendAll(int c, std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
  }

  void Serve(int c) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(c, buf, buf.size() + 1)) return;
    }
    Request req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (strcasecmp(req.Header("Expect").c_str(), "100-continue") == 0) SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
    if (strcasecmp(req.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        std::size_t e;
        while ((e = buf.find("\r\n")) == std::string::npos) {
          if (!Fill(c, buf, buf.size() + 1)) return;
        }
        std::size_t n = std::stoul(buf.substr(0, e), nullptr, 16);
        buf.erase(0, e + 2);
        if (!Fill(c, buf, n + 2)) return;
        req.body += buf.substr(0, n);
        buf.erase(0, n + 2);
        if (n == 0) break;
      }
    } else if (req.HasHeader("Content-Length")) {
      std::size_t n = std::stoul(req.Header("Content-Length"));
      if (!Fill(c, buf, n)) return;
      req.body = buf.substr(0, n);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Response res = handler_(req);
    if (res.reset) {
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    std::string out = "HTTP/1.1 " + res.status + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += res.body;
    SendAll(c, out);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace testing_http
