#pragma once
// The vocabulary shared by the router and every notification service.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/core.h>

#include "dispatch/contract/files.hpp"
#include "lib/url.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace brimlet::tmpl {
class Template;
}
namespace brimlet::http {
class Client;
}

namespace brimlet::types {

using Template = tmpl::Template;

// How urgent a message is, as the relay reads it from the mail or a route sets it.
enum class Priority : std::uint8_t { Low = 1, Normal = 2, High = 3 };
std::string_view String(Priority priority);  // "low", "normal", "high"
// "low", "normal" or "high" (any case); nullopt for anything else.
std::optional<Priority> ParsePriority(std::string_view name);

// Per-message parameters. "title" and "message" are reserved keys.
struct Params : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  std::optional<std::string> Title() const {
    auto it = find("title");
    if (it == end()) return std::nullopt;
    return it->second;
  }
  void SetTitle(std::string title) { (*this)["title"] = std::move(title); }
  void SetMessage(std::string message) { (*this)["message"] = std::move(message); }

  // Files to send with the message, for a service whose SendsFiles holds; none otherwise.
  Files files;
  // A level for services with a priority of their own, unless their URL sets one.
  std::optional<Priority> priority;
};

enum class MessageLevel : std::uint8_t { Unknown = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };
inline constexpr int kMessageLevelCount = 5;
std::string_view String(MessageLevel level);

struct Field {
  std::string Key;
  std::string Value;
  bool operator==(const Field&) const = default;
};

struct MessageItem {
  std::string Text;
  std::optional<std::chrono::system_clock::time_point> Timestamp;  // unset when absent
  MessageLevel Level = MessageLevel::Unknown;
  std::vector<Field> Fields;

  MessageItem& WithField(std::string key, std::string value) {
    Fields.push_back({std::move(key), std::move(value)});
    return *this;
  }
  bool operator==(const MessageItem&) const = default;
};

struct MessageLimit {
  std::int64_t ChunkSize = 0;
  std::int64_t TotalChunkSize = 0;
  std::int64_t ChunkCount = 0;
};

using StdLogger = log::StdLogger;
using LoggerPtr = log::LoggerPtr;

class EnumFormatter {
 public:
  virtual ~EnumFormatter() = default;
  virtual std::vector<std::string> Names() const = 0;
  // The value of a name, or -1.
  virtual std::int64_t Parse(std::string_view s) const = 0;
  virtual std::string Print(std::int64_t e) const = 0;
};

// Field name to the formatter of that enumerated field. Formatters live for the whole process.
using EnumMap = std::map<std::string, const EnumFormatter*>;

class Enummer {
 public:
  virtual ~Enummer() = default;
  virtual EnumMap Enums() const = 0;
};

class ServiceConfig : public Enummer {
 public:
  virtual url::URL GetURL() const = 0;
  virtual Error SetURL(const url::URL& u) = 0;
};

// Configurations without enumerations derive from this.
class EnumlessConfig : public ServiceConfig {
 public:
  EnumMap Enums() const override { return {}; }
};

// A configuration field type with a text form of its own.
class ConfigProp {
 public:
  virtual ~ConfigProp() = default;
  virtual Result<std::string> GetPropValue() const = 0;
  virtual Error SetFromProp(std::string_view propValue) = 0;
};

class ConfigQueryResolver {
 public:
  virtual ~ConfigQueryResolver() = default;
  virtual Result<std::string> Get(std::string_view key) const = 0;
  virtual std::vector<std::string> QueryFields() const = 0;
  virtual Error Set(std::string_view key, std::string_view value) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual const Template* GetTemplate(std::string_view id) const = 0;
  // Both may wait on the network; they run on the caller's executor.
  virtual asio::awaitable<Error> Initialize(const url::URL& configURL, LoggerPtr logger) = 0;
  virtual asio::awaitable<Error> Send(std::string_view message, Params* params) = 0;
  virtual void SetLogger(LoggerPtr logger) = 0;
  // The HTTP client a service that speaks HTTP sends through; set before Initialize.
  virtual void SetHTTPClient(const http::Client& client) {}
  virtual Error SetTemplateFile(std::string_view id, const std::string& file) = 0;
  virtual Error SetTemplateString(std::string_view id, std::string_view body) = 0;
  // Whether a "title" in the Params of Send reaches the recipient with the configuration
  // that configURL (in the service's own scheme) describes. Reads the URL only.
  virtual bool SendsTitle(const url::URL& configURL) const { return false; }
  // Whether the files in the Params of Send go out as files with that configuration; a
  // service that says so names in the text each file it does not send. Reads the URL only.
  virtual bool SendsFiles(const url::URL& configURL) const { return false; }

  // The same reading and checks of the URL as Initialize, with no request, so that a URL
  // can be checked before any mail. Services whose Initialize only reads the URL keep this.
  virtual Error Configure(const url::URL& configURL, LoggerPtr logger);
  // The configuration read from the URL, for printing it back; none for a service without one.
  virtual const ServiceConfig* GetConfig() const { return nullptr; }

  // Whether the service takes a custom "<scheme>+<target>" URL, and the URL in its own
  // scheme that one stands for.
  virtual bool TakesCustomURL() const { return false; }
  virtual Result<url::URL> GetConfigURLFromCustom(const url::URL& customURL) {
    return Fail("custom URLs are not supported");
  }
};

// What a notification URL's target can take besides the text, as the relay asks once per URL.
struct Takes {
  bool title = false;  // a "title" parameter reaches the recipient
  bool files = false;  // files in the parameters go out as files
};

}  // namespace brimlet::types
