#include "lib/http.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/immortal.hpp"
#include "base/text.hpp"
#include "lib/cidr.hpp"
#include "lib/http_multi.hpp"

namespace brimlet::http {

// ---- header names and status texts ----

namespace {

bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Control bytes other than tab may not appear in a header value (CR and LF above all).
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool ValidMethod(std::string_view method) { return ValidHeaderName(method); }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ---- Header ----

std::string Header::Get(std::string_view name) const {
  auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const { return map_.count(CanonicalHeaderKey(name)) != 0; }
void Header::Set(std::string_view name, std::string value) { map_[CanonicalHeaderKey(name)] = {std::move(value)}; }
void Header::Add(std::string_view name, std::string value) { map_[CanonicalHeaderKey(name)].push_back(std::move(value)); }
void Header::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

// ---- requests ----

Result<Request> NewRequest(std::string_view method, std::string_view address, std::string body) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return Fail("invalid method " + text::Quote(method));
  auto u = url::Parse(address);
  if (!u) return Fail(u.error());
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.body = std::move(body);
  return r;
}

// ---- proxies from the environment ----

namespace {

std::string GetEnvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return {};
}

// Which addresses bypass the proxy, read from NO_PROXY.
struct NoProxy {
  struct Addr {
    asio::ip::address ip;
    std::string port;
  };
  struct Domain {
    std::string suffix;  // ".example.com"
    std::string port;
    bool match_host;  // also the bare "example.com"
  };
  bool all = false;
  std::vector<cidr::Net> cidrs;
  std::vector<Addr> ips;
  std::vector<Domain> domains;

  static NoProxy From(std::string_view list) {
    NoProxy np;
    for (const std::string& piece : text::Split(list, ",")) {
      std::string p = text::AsciiLower(text::TrimSpace(piece));
      if (p.empty()) continue;
      if (p == "*") {
        np.all = true;
        return np;
      }
      if (p.find('/') != std::string::npos) {
        if (auto net = cidr::ParseNet(p)) {
          np.cidrs.push_back(*net);
          continue;
        }
      }
      std::string host = p, port;
      if (auto hp = url::SplitHostPort(p)) {
        host = hp->host;
        port = hp->port;
        if (host.empty()) continue;
      }
      if (auto ip = cidr::ParseAddress(host)) {
        np.ips.push_back({*ip, port});
        continue;
      }
      if (host.empty()) continue;
      if (text::HasPrefix(host, "*.")) host.erase(0, 1);
      bool match_host = host[0] != '.';
      if (match_host) host.insert(0, ".");
      np.domains.push_back({host, port, match_host});
    }
    return np;
  }

  // host is lower case, without brackets.
  bool Bypass(const std::string& host, const std::string& port) const {
    if (all) return true;
    if (auto ip = cidr::ParseAddress(host)) {
      for (const auto& c : cidrs) {
        if (cidr::Contains(c, *ip)) return true;
      }
      for (const auto& a : ips) {
        if (a.ip == *ip && (a.port.empty() || a.port == port)) return true;
      }
    }
    for (const auto& d : domains) {
      if (text::HasSuffix(host, d.suffix) || (d.match_host && host == std::string_view(d.suffix).substr(1))) {
        if (d.port.empty() || d.port == port) return true;
      }
    }
    return false;
  }
};

std::optional<url::URL> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::nullopt;
  auto u = url::Parse(proxy);
  if (!u || u->scheme.empty() || u->host.empty()) {
    if (auto v = url::Parse("http://" + proxy)) return *v;
  }
  if (!u) return std::nullopt;
  return *u;
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// "host:port" with the default port filled in, host lower case.
std::string CanonicalAddr(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = DefaultPort(u.scheme);
  return url::JoinHostPort(text::AsciiLower(u.Hostname()), port);
}

struct ProxyConfig {
  std::string http_text, https_text;
  NoProxy no_proxy;

  static ProxyConfig FromEnvironment() {
    ProxyConfig c;
    c.http_text = GetEnvAny("HTTP_PROXY", "http_proxy");
    c.https_text = GetEnvAny("HTTPS_PROXY", "https_proxy");
    c.no_proxy = NoProxy::From(GetEnvAny("NO_PROXY", "no_proxy"));
    return c;
  }

  // The proxy for a request to u, or empty for a direct connection; an error for a bad setting.
  Result<std::string> For(const url::URL& u) const {
    const std::string& setting = u.scheme == "https" ? https_text : http_text;
    if (setting.empty()) return std::string();
    std::string host = text::AsciiLower(u.Hostname());
    std::string port = u.Port().empty() ? DefaultPort(u.scheme) : u.Port();
    if (host == "localhost") return std::string();
    if (auto ip = cidr::ParseAddress(host); ip && ip->is_loopback()) return std::string();
    if (no_proxy.Bypass(host, port)) return std::string();
    auto p = ParseProxy(setting);
    if (!p) return Fail("invalid proxy address in the environment");
    return p->String();
  }
};

// ---- transport failure texts ----

std::string ErrnoReason(long err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ETIMEDOUT: return "timed out";
    case EPIPE: return "broken pipe";
    case ECONNABORTED: return "connection aborted";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    default: return {};
  }
}

constexpr const char* kCanceled = "operation canceled";

// Only the reason: curl's own error buffer may name the host, so it is never used.
std::string Reason(CURL* h, CURLcode rc) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "could not resolve host";
    case CURLE_COULDNT_RESOLVE_PROXY: return "could not resolve proxy";
    case CURLE_COULDNT_CONNECT: {
      std::string r = ErrnoReason(os_errno);
      return r.empty() ? "could not connect" : r;
    }
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_ABORTED_BY_CALLBACK: return kCanceled;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = 0;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &result);
      if (result != X509_V_OK) return std::string("certificate rejected: ") + X509_verify_cert_error_string(result);
      return "certificate rejected: it is not valid for the host name";
    }
    case CURLE_SSL_CACERT_BADFILE: return "could not load the trusted certificates";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    case CURLE_GOT_NOTHING: return "server closed the connection without a reply";
    case CURLE_PARTIAL_FILE: return "unexpected EOF";
    case CURLE_WEIRD_SERVER_REPLY: return "malformed HTTP response";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      std::string r = ErrnoReason(os_errno);
      if (!r.empty()) return r;
      return rc == CURLE_SEND_ERROR ? "failure sending data" : "failure receiving data";
    }
    default: return text::AsciiLower(curl_easy_strerror(rc));
  }
}

// Go-style merge of a relative path onto a base path, removing dot segments.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) full = base;
  else if (ref[0] != '/') full = std::string(base.substr(0, base.rfind('/') + 1)) + std::string(ref);
  else full = ref;
  if (full.empty()) return {};
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) first = true;
      else dst += str.substr(0, index);
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// The address a Location value leads to from base, or nothing when it is unusable.
std::optional<url::URL> ResolveLocation(const url::URL& base, std::string_view location) {
  auto ref = url::Parse(location);
  if (!ref) return std::nullopt;
  if (!ref->scheme.empty()) return *ref;
  url::URL next = *ref;
  next.scheme = base.scheme;
  if (!ref->host.empty() || ref->user) return next;
  if (ref->path.empty() && !ref->force_query && ref->raw_query.empty()) next.raw_query = base.raw_query;
  next.host = base.host;
  next.user = base.user;
  auto path = url::Unescape(ResolvePath(base.EscapedPath(), ref->EscapedPath()), url::Encoding::Path);
  if (!path) return std::nullopt;
  next.SetPath(*path);
  return next;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && text::HasSuffix(sub, parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// The request line's address: no user information, no fragment, spaces escaped.
std::string WireURL(const url::URL& u) {
  url::URL w = u;
  w.user.reset();
  w.fragment.clear();
  std::string s = w.String();
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* n = curl_slist_append(list.get(), line.c_str());
  if (!n) return false;
  (void)list.release();
  list.reset(n);
  return true;
}

// A reply body beyond this is cut off: no service reads more, and a hostile server must not exhaust memory.
constexpr std::size_t kMaxBody = 1024 * 1024;

// What one exchange collects.
struct Exchange {
  Response response;
  bool discard = false;  // the body is read and dropped
  std::size_t body_bytes = 0;
  bool head_done = false;
  bool too_large = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& r = ex->response;
  if (text::HasPrefix(line, "HTTP/")) {
    // A new status line: an interim reply before it is forgotten.
    r.header = Header();
    ex->head_done = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string_view code = rest.substr(0, rest.find(' '));
    std::string_view reason = code.size() < rest.size() ? rest.substr(code.size() + 1) : std::string_view();
    reason = reason.substr(0, reason.find_last_not_of(' ') + 1);
    r.status_code = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      r.status_code = r.status_code * 10 + (c - '0');
    }
    if (reason.empty()) reason = StatusText(r.status_code);
    r.status = std::string(code);
    if (!reason.empty()) r.status += " " + std::string(reason);
    return size * n;
  }
  if (line.empty()) {
    if (r.status_code >= 200) ex->head_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.header.Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::size_t room = kMaxBody - ex->body_bytes;
  if (!ex->discard) {
    std::string& body = ex->response.body;
    std::size_t keep = std::min(len, room);
    // Grown as usual, but never past the cap.
    if (body.size() + keep > body.capacity()) body.reserve(std::min(std::max(2 * body.capacity(), body.size() + keep), kMaxBody));
    body.append(data, keep);
  }
  if (len > room) {
    ex->body_bytes = kMaxBody;
    ex->too_large = true;
    return 0;  // makes curl stop reading
  }
  ex->body_bytes += len;
  return len;
}

// The trust store curl would read from a file: SSL_CERT_FILE's, else the built-in bundle.
std::string FileAuthorities(const std::string& ca_file) {
  std::string path = ca_file;
  if (path.empty()) {
    multi::Easy h(curl_easy_init());
    char* builtin = nullptr;
    if (h && curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &builtin) == CURLE_OK && builtin) path = builtin;
  }
  if (path.empty()) return {};
  auto pem = fs::ReadFile(path);
  return pem ? *pem : std::string();
}

}  // namespace

// What a client and its copies share, read when the client is made and never changed.
struct Client::Settings {
  explicit Settings(const Options& options) {
    multi::GlobalInit();
    proxies = ProxyConfig::FromEnvironment();
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir = d;
    for (const auto& entry : options.connect_to) Append(connect_to, entry);
    if (!options.extra_ca_file.empty()) {
      auto extra = fs::ReadFile(options.extra_ca_file);
      if (!extra || extra->empty()) setup_error = Error::New("could not read the extra trusted certificates");
      // Given in memory, the authorities also keep this client's connections apart from other clients'.
      else ca_pem = FileAuthorities(ca_file) + "\n" + *extra;
    }
  }

  ProxyConfig proxies;
  std::string ca_file, ca_dir;
  std::string ca_pem;  // replaces ca_file when there are extra authorities
  Error setup_error;
  Slist connect_to;
};

namespace {

struct Hop {
  std::string method;
  url::URL url;
  Header header;
  bool send_body;
};

// What every hop of one request is sent with.
struct Sending {
  const Client::Settings& settings;
  const std::string& body;
  bool no_proxy;
  bool discard_body;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One exchange on the loop's driver; the reply, or the transport failure's reason.
asio::awaitable<Result<Response>> Perform(multi::Driver& driver, const Sending& how, const Hop& hop) {
  const Client::Settings& settings = how.settings;
  if (!settings.setup_error.ok()) co_return Fail(settings.setup_error);

  std::string proxy;
  if (!how.no_proxy) {
    auto p = settings.proxies.For(hop.url);
    if (!p) co_return Fail(p.error());
    proxy = std::move(*p);
  }

  Slist headers;
  bool ok = true;
  for (const auto& [raw_name, values] : hop.header.map()) {
    std::string name = CanonicalHeaderKey(raw_name);
    if (!ValidHeaderName(name)) co_return Fail("invalid header field name " + text::Quote(name));
    // The transport writes these itself.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) co_return Fail("invalid header field value for " + text::Quote(name));
      ok = ok && Append(headers, v.empty() ? name + ";" : name + ": " + v);
    }
  }
  if (!hop.header.Has("User-Agent")) ok = ok && Append(headers, "User-Agent: brimlet");
  if (!hop.header.Has("Accept")) ok = ok && Append(headers, "Accept:");
  if (!hop.header.Has("Content-Type")) ok = ok && Append(headers, "Content-Type:");
  ok = ok && Append(headers, "Expect:");
  if (!ok) co_return Fail("out of memory");

  std::chrono::milliseconds left{0};
  if (how.deadline) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*how.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Fail("timed out");
  }

  multi::Easy h = driver.Take();
  if (!h) co_return Fail("out of memory");
  CURL* c = h.get();
  Exchange ex;
  ex.discard = how.discard_body;
  std::string wire = WireURL(hop.url);
  curl_easy_setopt(c, CURLOPT_URL, wire.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Every request waiting on its reply holds this buffer: replies are short, longer ones come in more reads.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1024L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // The bypass list was applied above; curl must not read the environment again.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (!settings.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(settings.ca_pem.data()), settings.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    // Nor may the loop's cached store of the system's authorities stand in for them.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else if (!settings.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  }
  if (!settings.ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, settings.ca_dir.c_str());
  if (settings.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, settings.connect_to.get());
  if (how.deadline) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

  const std::string& m = hop.method;
  static const std::string kNoBody;
  const std::string& payload = hop.send_body ? how.body : kNoBody;
  bool with_body = !payload.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !with_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (with_body && m != "HEAD") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  }

  CURLcode rc = co_await driver.Perform(c);
  std::string reason = rc == CURLE_OK ? std::string() : ex.too_large ? "response body too large" : Reason(c, rc);
  driver.Give(std::move(h));
  if (rc != CURLE_OK) {
    // After the head of the reply only the body is missing, which its reader sees.
    if (!ex.head_done || rc == CURLE_ABORTED_BY_CALLBACK) co_return Fail(reason);
    ex.response.body_error = Error::New(reason);
  }
  ex.response.url = hop.url;
  co_return std::move(ex.response);
}

}  // namespace

Client::Client(Options options) : settings_(std::make_shared<const Settings>(options)) {}

Client Client::WithTimeout(std::chrono::milliseconds limit) const {
  Client c = *this;
  c.timeout_ = limit;
  return c;
}

Client Client::WithoutProxy() const {
  Client c = *this;
  c.no_proxy_ = true;
  return c;
}

Client Client::StatusOnly() const {
  Client c = *this;
  c.discard_body_ = true;
  return c;
}

Client Client::WithThrottle(std::shared_ptr<Throttle> throttle) const {
  Client c = *this;
  c.throttle_ = std::move(throttle);
  return c;
}

asio::awaitable<Result<Response>> Client::Do(Request request) const { return Queue(*this, std::move(request)); }

asio::awaitable<Result<Response>> Client::Get(std::string address) const { return Queue(*this, NewRequest("GET", address)); }

asio::awaitable<Result<Response>> Client::Post(std::string address, std::string content_type, std::string body) const {
  auto req = NewRequest("POST", address, std::move(body));
  if (req && !content_type.empty()) req->header.Set("Content-Type", std::move(content_type));
  return Queue(*this, std::move(req));
}

asio::awaitable<Result<Response>> Client::Queue(Client client, Result<Request> made) {
  if (!made) co_return Fail(made.error());
  if (made->method.empty()) made->method = "GET";
  if (!ValidMethod(made->method)) co_return Fail("invalid method " + text::Quote(made->method));
  auto executor = co_await asio::this_coro::executor;
  multi::Driver* driver = multi::Driver::Of(executor);
  if (!driver) co_return Fail("the HTTP client runs only on an io_context");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto limit = made->timeout ? made->timeout : client.timeout_;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  // The turn covers the request's redirects too. The host as written names the origin:
  // two spellings of one only make two queues.
  multi::Driver::Turn turn = driver->TryTurn(made->url.host);
  if (!turn) turn = co_await driver->WaitTurn(made->url.host, deadline);
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) co_return Fail(kCanceled);
  if (!turn) co_return Fail("timed out");
  std::shared_ptr<Throttle> throttle = client.throttle_;
  auto reply = co_await Run(std::move(client), std::move(*made), deadline);
  if (throttle && reply) {
    if (auto wait = RetryAfter(*reply, std::chrono::system_clock::now())) throttle->Record(*wait);
  }
  co_return reply;
}

asio::awaitable<Result<Response>> Client::Run(Client client, Request request,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  multi::Driver* driver = multi::Driver::Of(co_await asio::this_coro::executor);
  Sending how{*client.settings_, request.body, request.no_proxy || client.no_proxy_,
              request.discard_body || client.discard_body_, deadline};

  Hop hop{request.method, request.url, request.header, true};
  for (int redirects = 0;; ++redirects) {
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      co_return Fail("unsupported protocol scheme " + text::Quote(hop.url.scheme));
    }
    if (hop.url.host.empty()) co_return Fail("no Host in request URL");
    // A cancellation that came as the last reply did ends the request here.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return Fail(kCanceled);
    Hop sent = hop;
    if (hop.url.user && !hop.header.Has("Authorization")) {
      const auto& u = *hop.url.user;
      sent.header.Set("Authorization", "Basic " + base64::Encode(u.username + ":" + u.password));
    }
    auto res = co_await Perform(*driver, how, sent);
    if (!res) co_return res;

    int code = res->status_code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = res->header.Get("Location");
    if (!redirect || location.empty()) co_return res;
    auto next = ResolveLocation(hop.url, location);
    if (!next) co_return res;
    // The tenth redirect is not followed: at most ten requests in all.
    if (redirects + 1 >= 10) co_return Fail("stopped after 10 redirects");

    if (code == 301 || code == 302 || code == 303) {
      if (((code == 301 || code == 302) && hop.method == "POST") || (code == 303 && hop.method != "HEAD")) {
        hop.method = "GET";
      }
      hop.send_body = false;
    }
    // Credentials go only to the first host and its subdomains.
    hop.header = request.header;
    if (!IsDomainOrSubdomain(CanonicalAddr(*next), CanonicalAddr(request.url))) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.header.Del(name);
    }
    hop.url = std::move(*next);
  }
}

// ---- the default client ----

const Client& DefaultClient() {
  static const Immortal<Client> client;
  return client.get();
}

}  // namespace brimlet::http
