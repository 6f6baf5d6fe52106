#pragma once
// The base of a service that keeps a configuration of type C: it owns the configuration,
// reads it from the URL in one Initialize path, and applies Params either to a copy for
// one send or to the stored configuration, as the service needs.

#include <memory>
#include <utility>
#include <vector>

#include "dispatch/format/format.hpp"
#include "dispatch/services/standard/standard.hpp"

namespace brimlet::standard {

template <class C>
class ConfigService : public Standard {
 public:
  const types::ServiceConfig* GetConfig() const override { return config_.get(); }
  using ConfigType = C;  // the registry lists its fields for `brimlet docs`

  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override {
    co_return initConfig(configURL, std::move(logger));
  }

  // A configuration with a "title" key sends the title, unless the service says otherwise.
  bool SendsTitle(const url::URL&) const override {
    for (const auto& field : format::GetFieldInfos<C>()) {
      for (const auto& key : field.Keys) {
        if (key == "title") return true;
      }
    }
    return false;
  }

 protected:
  enum class Defaults { Apply, Skip };
  // The logger, a fresh configuration with the defaults of its keyed fields (unless the
  // service keeps its initial values), then the URL.
  Error initConfig(const url::URL& configURL, types::LoggerPtr logger, Defaults defaults = Defaults::Apply) {
    SetLogger(std::move(logger));
    config_ = std::make_unique<C>();
    if (defaults == Defaults::Apply) {
      if (Error err = format::SetDefaults(*config_); !err.ok()) return err;
    }
    return config_->SetURL(configURL);
  }

  // The configuration that configURL describes, read as initConfig reads it; nullptr when it does not read.
  static std::unique_ptr<C> configFor(const url::URL& configURL, Defaults defaults = Defaults::Apply) {
    auto config = std::make_unique<C>();
    if (defaults == Defaults::Apply && !format::SetDefaults(*config).ok()) return nullptr;
    if (!config->SetURL(configURL).ok()) return nullptr;
    return config;
  }

  // A copy of the stored configuration with params applied (every key tried), and the first error.
  std::pair<C, Error> configWith(const types::Params* params) const {
    C copy = *config_;
    Error err = format::ApplyParams(copy, params);
    return {std::move(copy), std::move(err)};
  }
  // Params applied to the stored configuration itself.
  Error updateConfig(const types::Params* params) { return format::ApplyParams(*config_, params); }

  const C& config() const { return *config_; }
  C& config() { return *config_; }

  std::unique_ptr<C> config_;
};

}  // namespace brimlet::standard
