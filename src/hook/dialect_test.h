// What the dialects' tests share: paths as this platform's hosts send them, payload building, and
// table checks of decoding and encoding.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hook.h"
#include "procrun/env.h"

namespace yeld::hook::testing {

// Paths in the form this platform's hosts send them, and what the dialects make of them.
struct NativeForms {
  std::string dir;          // a local absolute directory
  std::string file;         // a file in dir
  std::string sub;          // a folder inside dir
  std::string sub_file;     // a file in sub
  std::string other_file;   // a file outside dir
  std::string wsl_dir;      // dir as a WSL host names it, and its native form
  std::string wsl_native;
  std::string wsl_file;     // file as a WSL host names it; its native form is file
  std::string foreign_dir;  // a directory no dialect accepts as local
};
const NativeForms& Native();

// The text as a JSON string literal.
std::string J(std::string_view text);

// A decoding's outcome: the event's fields, "skip" for ErrEventSkipped, else the error's text.
struct Want {
  std::string error;  // "", "skip" or the message
  std::string name, host_event, session, cwd, tool, source, command, shell, skip;
  std::vector<std::string> paths, refs;
  bool defer = false;
};

struct DecodeCase {
  std::string what;
  std::string payload;
  Want want;
  std::string event;  // --event
};

// Decodes every case through the adapter (the pipeline's Decode, for the agent given) and
// compares every field of Want.
void ExpectDecoded(const Adapter& adapter, std::string_view agent, const std::vector<DecodeCase>& cases,
                   const procrun::Env* env = nullptr);

// An event as the encoders see it.
Event Named(std::string name, std::string host_event = "", bool defer = false);

struct EncodeCase {
  std::string what;
  Event event;
  Result result;
  std::string want;
};
void ExpectEncoded(const Adapter& adapter, const std::vector<EncodeCase>& cases);

// A registered agent's adapter.
std::shared_ptr<const Adapter> AdapterOf(std::string_view agent);

// A context over the 2000-byte budget, and its capped form as a JSON string's content.
std::string LongContext();
std::string CappedJSON();

}  // namespace yeld::hook::testing
