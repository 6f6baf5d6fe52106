#pragma once
// The base of every service: a logger holder and a template store.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/template.hpp"
#include "dispatch/contract/types.hpp"

namespace brimlet::standard {

class Logger {
 public:
  // No logger means the discarding one.
  void SetLogger(types::LoggerPtr logger);
  void Log(std::string_view text) const;
  template <class... A>
  void Logf(fmt::format_string<A...> f, A&&... args) const {
    Log(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  types::LoggerPtr logger_;
};

class Templater {
 public:
  const types::Template* GetTemplate(std::string_view id) const;
  // A body that does not parse leaves the store untouched.
  Error SetTemplateString(std::string_view id, std::string_view body);
  Error SetTemplateFile(std::string_view id, const std::string& file);

 private:
  std::unique_ptr<std::map<std::string, tmpl::Template, std::less<>>> templates_;
};

// Services derive from Standard and implement Initialize and Send.
class Standard : public types::Service, public Logger, public Templater {
 public:
  const types::Template* GetTemplate(std::string_view id) const override { return Templater::GetTemplate(id); }
  void SetLogger(types::LoggerPtr logger) override { Logger::SetLogger(std::move(logger)); }
  Error SetTemplateFile(std::string_view id, const std::string& file) override {
    return Templater::SetTemplateFile(id, file);
  }
  Error SetTemplateString(std::string_view id, std::string_view body) override {
    return Templater::SetTemplateString(id, body);
  }
};

}  // namespace brimlet::standard
