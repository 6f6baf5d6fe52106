/*
 * Builds the printed tree of a configuration record. Plain values become ValueNodes holding the
 * text and token from their type's print entry. Slices, arrays and maps become ContainerNodes
 * whose items are rebuilt on each Update through the type's forEach callback. The root holds the
 * record's fields from its metadata, sorted by name.
 */
#include "dispatch/format/node.hpp"

#include <algorithm>

namespace brimlet::format {

ValueNode::ValueNode(FieldInfo info, const void* value) : Info(std::move(info)) { Update(value); }

void ValueNode::Update(const void* value) {
  // Info.Type must be set; text and token are both replaced, so Update can run again after the
  // value changes.
  Printed p = Info.Type->print(value, Info);
  Value = std::move(p.text);
  tokenType = p.token;
}

namespace {

struct ItemsBuilder {
  const FieldInfo* container;
  std::vector<std::unique_ptr<Node>>* items;
  std::size_t index = 0;
};

void updateArrayNode(ContainerNode& node, const void* value) {
  // Cleared first so a repeated Update does not append to the previous items.
  node.Items.clear();
  ItemsBuilder b{&node.Info, &node.Items};
  node.Info.Type->forEach(value, &b, [](void* ctx, std::string_view, const void* item) {
    auto& st = *static_cast<ItemsBuilder*>(ctx);
    FieldInfo fi;
    // Items are named by position, "0", "1", ..., and carry no keys, URL parts or Member.
    fi.Name = std::to_string(st.index++);
    fi.Type = st.container->Type->elem;
    st.items->push_back(std::make_unique<ValueNode>(std::move(fi), item));
  });
}

void updateMapNode(ContainerNode& node, const void* value) {
  node.Items.clear();
  node.MaxKeyLength = 0;
  ItemsBuilder b{&node.Info, &node.Items};
  node.Info.Type->forEach(value, &b, [](void* ctx, std::string_view key, const void* item) {
    auto& st = *static_cast<ItemsBuilder*>(ctx);
    FieldInfo fi;
    fi.Name = std::string(key);
    fi.Type = st.container->Type->elem;
    // Map values take the container's base, with 0 meaning decimal; a map with base 16 prints
    // every value in base 16.
    fi.Base = st.container->Base == 0 ? 10 : st.container->Base;
    st.items->push_back(std::make_unique<ValueNode>(std::move(fi), item));
  });
  // Sorting by key in byte order keeps the result independent of the map's visit order.
  std::stable_sort(node.Items.begin(), node.Items.end(),
                   [](const auto& a, const auto& b) { return a->Field().Name < b->Field().Name; });
  for (const auto& item : node.Items) {
    // The longest key in bytes; keys "a" and "color" give 5.
    node.MaxKeyLength = std::max<std::int64_t>(node.MaxKeyLength, static_cast<std::int64_t>(item->Field().Name.size()));
  }
}

}  // namespace

void ContainerNode::Update(const void* value) {
  switch (Info.Type->kind) {
    case Kind::Slice:
    case Kind::Array: updateArrayNode(*this, value); break;
    case Kind::Map: updateMapNode(*this, value); break;
    default: break;
  }
}

std::unique_ptr<Node> GetNode(const void* value, FieldInfo info) {
  switch (info.Type->kind) {
    case Kind::Slice:
    case Kind::Array:
    case Kind::Map: {
      auto node = std::make_unique<ContainerNode>(std::move(info));
      node->Update(value);
      return node;
    }
    default: return std::make_unique<ValueNode>(std::move(info), value);
  }
}

namespace detail {

ContainerNode RootNode(const RecordMeta& meta, const void* record) {
  FieldInfo rootInfo;
  rootInfo.Type = meta.type;
  ContainerNode root(std::move(rootInfo));
  // Each member is reached through its MemberAccess, so every field in meta.fields needs Member
  // set.
  for (const auto& f : meta.fields) root.Items.push_back(GetNode(f.Member->Get(record), f));
  root.MaxKeyLength = meta.maxNameLength;
  // The root ends up ordered by name, not declaration order, while its width comes from the
  // metadata.
  std::stable_sort(root.Items.begin(), root.Items.end(),
                   [](const auto& a, const auto& b) { return a->Field().Name < b->Field().Name; });
  return root;
}

}  // namespace detail

}  // namespace brimlet::format
