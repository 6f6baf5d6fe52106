/*
 * Declares the logger service, whose config has no fields: GetURL gives a bare "logger" scheme,
 * and SetURL accepts any URL unchanged.
 */
#pragma once
// The service whose delivery target is the held logger.

#include <memory>

#include "pkg/services/standard/standard.hpp"

namespace brimlet::services::logger {

struct Config final : types::EnumlessConfig {
  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override { return {}; }
};

class Service final : public standard::Standard, public types::ConfigHolder {
 public:
  const types::ServiceConfig* GetConfig() const override { return config_.get(); }
  Error Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  Error Send(std::string_view message, types::Params* params) override;

 private:
  std::unique_ptr<Config> config_;
  // The logger messages are printed to, kept apart from the one given to SetLogger.
  types::LoggerPtr target_;
};

}  // namespace brimlet::services::logger
