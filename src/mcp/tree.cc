/*
 * Builds, searches and writes an owned JSON tree that can be changed in place. FromValue copies a
 * parsed jsonio value into nodes recursively, Find and Set look up and edit object members, and
 * WriteNode walks the result back out through a writer, which Encode supplies. A node's type
 * decides which of its fields is read; the others stay at their defaults.
 */
#include "mcp/tree.h"

#include "jsonio/written.h"

namespace yeld::mcp {

Node Node::Bool(bool v) {
  Node n;
  n.type = Type::kBool;
  n.boolean = v;
  return n;
}

Node Node::Int(int64_t v) {
  Node n;
  n.type = Type::kNumber;
  n.text = std::to_string(v);
  return n;
}

Node Node::String(std::string v) {
  Node n;
  n.type = Type::kString;
  n.text = std::move(v);
  return n;
}

Node Node::Array(std::vector<Node> items) {
  Node n;
  n.type = Type::kArray;
  n.items = std::move(items);
  return n;
}

Node Node::Object(std::vector<Member> members) {
  Node n;
  n.type = Type::kObject;
  n.members = std::move(members);
  return n;
}

// Scans in order without looking at the type. A node whose member list is empty, such as an array
// or a string, simply yields null.
const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Node* Node::Find(std::string_view key) {
  for (auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A replaced value keeps its place among the members, while a new key goes last. Appending can
// reallocate the list, so pointers got earlier from Find must not be used after it. The node's
// type is left alone, and WriteNode writes members only for an object.
void Node::Set(std::string_view key, Node value) {
  if (Node* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  members.emplace_back(std::string(key), std::move(value));
}

Node FromValue(const jsonio::Value& value) {
  Node n;
  n.type = value.type();
  switch (value.type()) {
    case Node::Type::kNull:
      break;
    case Node::Type::kBool:
      n.boolean = value.AsBool();
      break;
    case Node::Type::kNumber:
      n.text.assign(value.raw());
      break;
    case Node::Type::kString:
      n.text = value.AsString();
      break;
    case Node::Type::kArray:
      n.items.reserve(value.items().size());
      for (const auto& item : value.items()) n.items.push_back(FromValue(item));
      break;
    case Node::Type::kObject:
      n.members.reserve(value.members().size());
      for (const auto& m : value.members()) n.members.emplace_back(m.key, FromValue(m.value));
      break;
  }
  return n;
}

Result<Node> ParseNode(std::string_view json) {
  auto parsed = jsonio::Parse(json);
  if (!parsed) return Fail(parsed.error());
  return FromValue(*parsed);
}

Result<Node> ParseWrittenNode(std::string_view json) {
  auto parsed = jsonio::ParseWritten(json);
  if (!parsed) return Fail(parsed.error());
  return FromValue(*parsed);
}

void WriteNode(jsonio::Writer& w, const Node& node) {
  switch (node.type) {
    case Node::Type::kNull:
      w.Null();
      break;
    case Node::Type::kBool:
      w.Bool(node.boolean);
      break;
    case Node::Type::kNumber:
      w.Raw(node.text);
      break;
    case Node::Type::kString:
      w.String(node.text);
      break;
    case Node::Type::kArray:
      w.BeginArray();
      for (const auto& item : node.items) WriteNode(w, item);
      w.EndArray();
      break;
    case Node::Type::kObject:
      w.BeginObject();
      for (const auto& [key, value] : node.members) {
        w.Key(key);
        WriteNode(w, value);
      }
      w.EndObject();
      break;
  }
}

Result<std::string> Encode(const Node& node) {
  jsonio::Writer w(jsonio::WriteOptions{.exact = true});
  WriteNode(w, node);
  // WriteNode returns nothing, so a refusal anywhere in the tree shows up only here, before the
  // text is taken.
  if (w.error()) return Fail(w.error());
  return w.Take();
}

}  // namespace yeld::mcp
