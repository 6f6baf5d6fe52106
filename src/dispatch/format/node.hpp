#pragma once
// The configuration format tree: a record shown as nodes of printed values.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/format/codec.hpp"

namespace brimlet::format {

class Node {
 public:
  virtual ~Node() = default;
  virtual const FieldInfo& Field() const = 0;
  virtual NodeTokenType TokenType() const = 0;
  // Refreshes the node; value points at an object of the node's field type.
  virtual void Update(const void* value) = 0;
  bool IsEnum() const { return Field().IsEnum(); }
  bool IsURLPart(URLPart p) const { return Field().IsURLPart(p); }
};

class ValueNode final : public Node {
 public:
  ValueNode(FieldInfo info, const void* value);
  const FieldInfo& Field() const override { return Info; }
  NodeTokenType TokenType() const override { return tokenType; }
  void Update(const void* value) override;

  FieldInfo Info;
  std::string Value;
  NodeTokenType tokenType = UnknownToken;
};

class ContainerNode final : public Node {
 public:
  explicit ContainerNode(FieldInfo info) : Info(std::move(info)) {}
  const FieldInfo& Field() const override { return Info; }
  NodeTokenType TokenType() const override { return ContainerToken; }
  // Lists and arrays: one item per element; maps: one per entry, sorted by key.
  void Update(const void* value) override;

  FieldInfo Info;
  std::vector<std::unique_ptr<Node>> Items;
  std::int64_t MaxKeyLength = 0;
};

// The node of one value (a field's member, a list element or a map value).
std::unique_ptr<Node> GetNode(const void* value, FieldInfo info);

namespace detail {
ContainerNode RootNode(const RecordMeta& meta, const void* record);
}

// The root of a record: its visible fields as nodes, sorted by name.
template <class C>
ContainerNode GetConfigFormat(const C& config) {
  return detail::RootNode(detail::MetaOf<C>(), static_cast<const void*>(&config));
}

}  // namespace brimlet::format
