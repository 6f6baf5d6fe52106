/*
 * Key lookup and the query round trip for configuration records. Keys are lower-cased before
 * lookup in the record metadata, and values are read and written through GetFieldString and
 * SetField. Building a query escapes custom keys that clash with configuration keys and adds
 * primary keys whose text is not the default; applying one consumes configuration keys and
 * restores escaped ones.
 */
#include "dispatch/format/resolver.hpp"

#include <array>

#include "base/text.hpp"

namespace brimlet::format {

namespace {

// Lower-cases ASCII keys without allocating; other keys go through the Unicode rules.
class LowerKey {
 public:
  // The fast path needs the key to fit the 64-byte buffer and be all ASCII; a 65-byte key or any
  // byte of 0x80 or above uses text::ToLower.
  explicit LowerKey(std::string_view key) {
    bool ascii = key.size() <= buf_.size();
    for (char c : key)
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) {
      for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        buf_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      view_ = std::string_view(buf_.data(), key.size());
    } else {
      slow_ = text::ToLower(key);
      view_ = slow_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::array<char, 64> buf_;
  std::string slow_;
  std::string_view view_;
};

}  // namespace

const FieldInfo* ResolverBase::find(std::string_view key) const {
  LowerKey lower(key);
  return meta_->FindKey(lower.view());
}

Result<std::string> ResolverBase::Get(std::string_view key) const {
  const FieldInfo* field = find(key);
  if (field == nullptr) return Fail(std::string(key) + " is not a valid config key");
  return detail::GetFieldString(record_, *field);
}

std::vector<std::string> ResolverBase::QueryFields() const { return Keys(); }

Error ResolverBase::set(void* record, std::string_view key, std::string_view value) const {
  const FieldInfo* field = find(key);
  if (field == nullptr) {
    return Error::New(std::string(key) + " is not a valid config key " + text::ListText(Keys()));
  }
  return detail::SetField(record, value, *field);
}

Error ResolverBase::updateFromParams(void* record, const types::Params* params) const {
  if (params == nullptr) return {};
  Error first;
  for (const auto& [key, value] : *params) {
    Error err = set(record, key, value);
    // Later entries are still applied after a failure; only the first error is kept.
    if (!err.ok() && first.ok()) first = std::move(err);
  }
  return first;
}

Error ResolverBase::setDefaults(void* record) const {
  Error first;
  // Loops over keys, aliases included, so a field with two keys gets its default set twice;
  // keyFields[i] is the field of keys[i].
  for (std::size_t i = 0; i < meta_->keys.size(); ++i) {
    const FieldInfo& field = *meta_->keyFields[i];
    Error err = detail::SetField(record, field.DefaultValue, field);
    if (!err.ok() && first.ok()) first = std::move(err);
  }
  return first;
}

bool ResolverBase::KeyIsPrimary(std::string_view key) const {
  const FieldInfo* field = meta_->FindKey(key);
  // The key is not lower-cased here, so one with upper-case letters never equals the primary key.
  return field != nullptr && !field->Keys.empty() && field->Keys.front() == key;
}

bool ResolverBase::IsDefault(std::string_view key, std::string_view value) const {
  const FieldInfo* field = meta_->FindKey(key);
  // The comparison is exact text, so a value differing only in letter case is not the default.
  return field != nullptr && field->DefaultValue == value;
}

std::string EscapeKey(std::string_view key) {
  std::string out = "__";
  out += key;
  return out;
}

url::Values BuildQueryWithCustomFields(const types::ConfigQueryResolver& resolver, url::Values custom) {
  const bool hadCustom = !custom.empty();
  // Other resolvers fall back to QueryFields, and every key with a readable value is added.
  const auto* pkr = dynamic_cast<const ResolverBase*>(&resolver);
  std::vector<std::string> owned;
  if (pkr == nullptr) owned = resolver.QueryFields();
  const std::vector<std::string>& keys = pkr ? pkr->Keys() : owned;
  auto& map = custom.map();
  for (const auto& key : keys) {
    if (hadCustom) {
      // A custom title=x moves to __title so the configuration's own title can take the key; an
      // empty value list is left in place.
      if (auto it = map.find(key); it != map.end() && !it->second.empty()) {
        auto values = std::move(it->second);
        map.erase(it);
        map[EscapeKey(key)] = std::move(values);
      }
    }
    if (pkr && !pkr->KeyIsPrimary(key)) continue;
    auto value = resolver.Get(key);
    if (!value) continue;
    if (pkr && pkr->IsDefault(key, *value)) continue;
    custom.Set(key, std::move(*value));
  }
  return custom;
}

std::string BuildQuery(const types::ConfigQueryResolver& resolver) {
  return BuildQueryWithCustomFields(resolver, url::Values{}).Encode();
}

std::pair<url::Values, Error> SetConfigPropsFromQuery(types::ConfigQueryResolver& resolver, url::Values query) {
  if (query.empty()) return {std::move(query), Error{}};
  const auto* pkr = dynamic_cast<const ResolverBase*>(&resolver);
  std::vector<std::string> owned;
  if (pkr == nullptr) owned = resolver.QueryFields();
  const std::vector<std::string>& keys = pkr ? pkr->Keys() : owned;
  auto& map = query.map();
  Error first;
  for (const auto& key : keys) {
    // Only exact matches are applied, using the first value; the entry is removed even when it has
    // no values.
    if (auto it = map.find(key); it != map.end()) {
      if (!it->second.empty()) {
        Error err = resolver.Set(key, it->second.front());
        if (!err.ok() && first.ok()) first = std::move(err);
      }
      map.erase(it);
    }
    // After the configuration's own key is consumed, __title becomes title again.
    if (auto it = map.find(EscapeKey(key)); it != map.end()) {
      auto values = std::move(it->second);
      map.erase(it);
      map[key] = std::move(values);
    }
  }
  return {std::move(query), std::move(first)};
}

}  // namespace brimlet::format
