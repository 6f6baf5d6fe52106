#pragma once
// The service whose delivery target is the held logger.

#include <memory>

#include "dispatch/services/standard/service.hpp"

namespace brimlet::services::logger {

struct Config final : types::EnumlessConfig {
  // No fields: every logger URL is the same.
  url::URL GetURL() const override;
  Error SetURL(const url::URL& u) override { return {}; }
};

constexpr auto FieldsOf(const Config*) { return format::Fields<Config>(); }

class Service final : public standard::ConfigService<Config> {
 public:
  asio::awaitable<Error> Initialize(const url::URL& configURL, types::LoggerPtr logger) override;
  asio::awaitable<Error> Send(std::string_view message, types::Params* params) override;

 private:
  types::LoggerPtr target_;
};

}  // namespace brimlet::services::logger
