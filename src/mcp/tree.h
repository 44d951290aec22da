// A JSON value the server can change: the data of a reply while its budgets cut it, and the
// messages of the protocol. Numbers keep the digits they were read or written with, so IDs and
// sizes beyond 2^53 pass through unchanged; objects keep their members in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "jsonio/codec.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"

namespace yeld::mcp {

struct Node {
  using Type = jsonio::Type;
  using Member = std::pair<std::string, Node>;

  Type type = Type::kNull;
  bool boolean = false;
  // The decimal text of a number, or the decoded text of a string.
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;

  static Node Null() { return Node(); }
  static Node Bool(bool v);
  static Node Int(int64_t v);
  static Node String(std::string v);
  static Node Array(std::vector<Node> items = {});
  static Node Object(std::vector<Member> members = {});

  bool IsObject() const { return type == Type::kObject; }
  bool IsArray() const { return type == Type::kArray; }

  // The first member with this key, or null.
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // Replaces the first member with this key, or appends one.
  void Set(std::string_view key, Node value);
};

// The tree of a parsed value.
Node FromValue(const jsonio::Value& value);
// Parses one JSON document into a tree.
Result<Node> ParseNode(std::string_view json);

// Writes the tree; strings go through the writer's checks (an exact writer refuses bytes that
// are not UTF-8).
void WriteNode(jsonio::Writer& w, const Node& node);
// The compact JSON text of the tree, written exactly.
Result<std::string> Encode(const Node& node);

// The tree of a record, through its compact JSON text as the record's schema writes it.
template <class T>
Result<Node> ToNode(const T& record) {
  auto json = jsonio::MarshalExact(record);
  if (!json) return Fail(json.error());
  return ParseNode(*json);
}

// ParseNode's tree of a text the writer has just made, without the check of its syntax (see
// jsonio::ParseWritten: the text must hold no raw member kept from a document read).
Result<Node> ParseWrittenNode(std::string_view json);

// ToNode of a record whose text holds nothing the writer did not make itself.
template <class T>
Result<Node> ToWrittenNode(const T& record) {
  auto json = jsonio::MarshalExact(record);
  if (!json) return Fail(json.error());
  return ParseWrittenNode(*json);
}

}  // namespace yeld::mcp
