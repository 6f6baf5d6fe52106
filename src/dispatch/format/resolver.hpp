#pragma once
// The property key resolver: a record's fields by query key, and the query text
// of a configuration.
//
// Services use the one-call forms at the end: SetDefaults, ApplyQuery, QueryOf, ApplyParams.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch/format/codec.hpp"
#include "lib/url.hpp"

namespace brimlet::format {

// The key lookup shared by every record type; reached only through PropKeyResolver<C>.
class ResolverBase : public types::ConfigQueryResolver {
 public:
  // The field's text form; "<key> is not a valid config key" for unknown keys.
  Result<std::string> Get(std::string_view key) const override;
  // Every key and alias, in ascending byte order.
  std::vector<std::string> QueryFields() const override;
  const std::vector<std::string>& Keys() const { return meta_->keys; }
  // Case-insensitive key; "<key> is not a valid config key [keys]" for unknown keys.
  Error Set(std::string_view key, std::string_view value) override { return set(record_, key, value); }

  // Whether key (as held, lower case) is the first key of its field.
  bool KeyIsPrimary(std::string_view key) const;
  // Whether value equals the field's default text exactly.
  bool IsDefault(std::string_view key, std::string_view value) const;

 protected:
  ResolverBase(const detail::RecordMeta& meta, void* record) : meta_(&meta), record_(record) {}
  Error set(void* record, std::string_view key, std::string_view value) const;
  Error updateFromParams(void* record, const types::Params* params) const;
  Error setDefaults(void* record) const;
  const FieldInfo* find(std::string_view key) const;

  const detail::RecordMeta* meta_;
  void* record_;
};

// A record's fields by query key, bound to one record of type C (bind again after moving
// or copying the record). A resolver of a const record only reads.
template <class C>
class PropKeyResolver final : public ResolverBase {
  using Record = std::remove_const_t<C>;

 public:
  explicit PropKeyResolver(C& config)
      : ResolverBase(detail::MetaOf<Record>(), const_cast<Record*>(&config)) {}

  // Applies every entry of params (all tried, first error returned) to config, or to the
  // bound record when config is null. No params: no error.
  Error UpdateConfigFromParams(Record* config, const types::Params* params) const {
    return updateFromParams(config ? config : record_, params);
  }
  // Sets every key (aliases included) to its field's default; first error returned.
  Error SetDefaultProps(Record* config) const { return setDefaults(config ? config : record_); }
  // A resolver of the same type bound to config.
  PropKeyResolver<Record> Bind(Record& config) const { return PropKeyResolver<Record>(config); }
  // set on a given record of the bound type.
  Error SetOn(Record& config, std::string_view key, std::string_view value) const { return set(&config, key, value); }
};

template <class C>
PropKeyResolver<C> NewPropKeyResolver(C& config) {
  return PropKeyResolver<C>(config);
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

// ---- One call each, for services ----

// Sets every keyed field of config to its default; first error returned.
template <class C>
Error SetDefaults(C& config) {
  return PropKeyResolver<C>(config).SetDefaultProps(nullptr);
}
// Applies the first value of each query key to config: every key tried, first error returned.
template <class C>
Error ApplyQuery(C& config, const url::Values& query) {
  PropKeyResolver<C> pkr(config);
  Error first;
  for (const auto& [key, values] : query.map()) {
    if (values.empty()) continue;
    Error err = pkr.Set(key, values.front());
    if (!err.ok() && first.ok()) first = std::move(err);
  }
  return first;
}
// Applies every entry of params to config; first error returned.
template <class C>
Error ApplyParams(C& config, const types::Params* params) {
  return PropKeyResolver<C>(config).UpdateConfigFromParams(nullptr, params);
}
// The encoded query text of config: primary keys whose text differs from the default.
template <class C>
std::string QueryOf(const C& config) {
  return BuildQuery(PropKeyResolver<const C>(config));
}

}  // namespace brimlet::format
