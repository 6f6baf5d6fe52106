#pragma once
// The property key resolver: a record's fields by query key, and the query text
// of a configuration.
//
// Usage in a service:
//   format::PropKeyResolver pkr;                       // member beside `config`
//   pkr = format::PropKeyResolver(config);             // in Initialize
//   if (Error e = pkr.SetDefaultProps(nullptr)) ...;   // defaults of keyed fields
//   for (auto& [k, vs] : u.Query().map()) pkr.Set(k, vs[0]);
//   u.raw_query = format::BuildQuery(pkr);             // in GetURL
//   Config copy = config; pkr.UpdateConfigFromParams(&copy, params);  // per send

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/format/codec.hpp"
#include "platform/url.hpp"

namespace brimlet::format {

class PropKeyResolver final : public types::ConfigQueryResolver {
 public:
  // A resolver without keys, bound to nothing.
  PropKeyResolver() = default;
  // Bound to config; the resolver refers to it and does not own it (bind again
  // after moving or copying the record).
  template <class C>
  explicit PropKeyResolver(C& config) : meta_(&detail::MetaOf<C>()), config_(static_cast<void*>(&config)) {}

  // The field's text form; "<key> is not a valid config key" for unknown keys.
  Result<std::string> Get(std::string_view key) const override;
  // Every key and alias, in ascending byte order.
  std::vector<std::string> QueryFields() const override;
  const std::vector<std::string>& Keys() const;
  // Case-insensitive key; "<key> is not a valid config key [keys]" for unknown keys.
  Error Set(std::string_view key, std::string_view value) override;

  // Applies every entry of params (all tried, first error returned) to config,
  // or to the bound record when config is null. No params: no error.
  template <class C>
  Error UpdateConfigFromParams(C* config, const types::Params* params) {
    if (!sameType<C>()) return typeMismatch();
    return updateFromParams(target(config), params);
  }
  Error UpdateConfigFromParams(std::nullptr_t, const types::Params* params) {
    return updateFromParams(config_, params);
  }

  // Sets every key (aliases included) to its field's default; first error returned.
  template <class C>
  Error SetDefaultProps(C* config) {
    if (!sameType<C>()) return typeMismatch();
    return setDefaults(target(config));
  }
  Error SetDefaultProps(std::nullptr_t) { return setDefaults(config_); }

  // A copy bound to config (a record of the same type).
  template <class C>
  PropKeyResolver Bind(C& config) const {
    PropKeyResolver r(config);
    return r;
  }

  // Whether key (as held, lower case) is the first key of its field.
  bool KeyIsPrimary(std::string_view key) const;
  // Whether value equals the field's default text exactly.
  bool IsDefault(std::string_view key, std::string_view value) const;

  // set on a given record of the bound type.
  template <class C>
  Error SetOn(C& config, std::string_view key, std::string_view value) const {
    if (!sameType<C>()) return typeMismatch();
    return set(target(&config), key, value);
  }

 private:
  template <class C>
  bool sameType() const {
    return meta_ == &detail::MetaOf<C>();
  }
  static Error typeMismatch();
  template <class C>
  void* target(C* config) const {
    return config ? static_cast<void*>(config) : config_;
  }
  const FieldInfo* find(std::string_view key) const;
  Error set(void* record, std::string_view key, std::string_view value) const;
  Error updateFromParams(void* record, const types::Params* params) const;
  Error setDefaults(void* record) const;

  const detail::RecordMeta* meta_ = nullptr;
  void* config_ = nullptr;
};

template <class C>
PropKeyResolver NewPropKeyResolver(C& config) {
  return PropKeyResolver(config);
}

// "__" + key: how a custom query key that equals a configuration key is written.
std::string EscapeKey(std::string_view key);

// The configuration's query values (primary keys whose text differs from the
// default) added to custom, whose keys that clash with configuration keys are escaped.
url::Values BuildQueryWithCustomFields(const types::ConfigQueryResolver& resolver, url::Values custom);
// The encoded query text of the configuration.
std::string BuildQuery(const types::ConfigQueryResolver& resolver);

// Applies the configuration keys of query (exact, lower-case matches) and returns
// what is left (custom keys, escaped ones restored) with the first error.
std::pair<url::Values, Error> SetConfigPropsFromQuery(types::ConfigQueryResolver& resolver, url::Values query);

// Optional interface of a service, for listing its keys (`brimlet docs SCHEME`):
//   class Service : public standard::Standard, public format::DocumentedService {
//     std::vector<format::FieldInfo> ConfigFields() const override { return format::GetFieldInfos<Config>(); }
//   };
class DocumentedService {
 public:
  virtual ~DocumentedService() = default;
  virtual std::vector<FieldInfo> ConfigFields() const = 0;
};

}  // namespace brimlet::format
