/*
 * Runs tables of payloads and events through an adapter and compares what comes out. ExpectDecoded
 * builds an invocation for each case and goes through the shared Decode, while ExpectEncoded calls
 * the adapter's Encode directly. AdapterOf supplies the adapter by agent name and registers the
 * dialects first. LongContext and CappedJSON belong together: one is an input over the budget, the
 * other what capping leaves of it.
 */
#include "hook/dialect_test.h"

#include "hook/delivery.h"
#include "hook/json.h"

namespace yeld::hook::testing {

std::string J(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

void ExpectDecoded(const Adapter& adapter, std::string_view agent, const std::vector<DecodeCase>& cases,
                   const procrun::Env* env) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.payload);
    Invocation inv{std::string(agent), c.event, env};
    auto got = Decode(adapter, c.payload, inv);
    if (!got) {
      // A skip is folded to the word "skip", so a table need not repeat the message behind it.
      EXPECT_EQ(Is(got.error(), ErrEventSkipped) ? std::string("skip") : got.error().Message(), c.want.error);
      continue;
    }
    // ASSERT returns from the helper, so the cases after a wrongly accepted payload are not run.
    ASSERT_EQ("", c.want.error) << "decoded as " << got->Name;
    const Want& w = c.want;
    EXPECT_EQ(got->Name, w.name);
    EXPECT_EQ(got->HostEvent, w.host_event);
    EXPECT_EQ(got->Session, w.session);
    EXPECT_EQ(got->Cwd, w.cwd);
    EXPECT_EQ(got->Tool, w.tool);
    EXPECT_EQ(got->Source, w.source);
    EXPECT_EQ(got->Command, w.command);
    EXPECT_EQ(got->Shell, w.shell);
    EXPECT_EQ(got->SkipReason, w.skip);
    EXPECT_EQ(got->Paths, w.paths);
    EXPECT_EQ(got->References, w.refs);
    EXPECT_EQ(got->DeferContext, w.defer);
    EXPECT_FALSE(got->CanContinue);
  }
}

Event Named(std::string name, std::string host_event, bool defer) {
  Event e;
  e.Name = std::move(name);
  e.HostEvent = std::move(host_event);
  e.DeferContext = defer;
  return e;
}

void ExpectEncoded(const Adapter& adapter, const std::vector<EncodeCase>& cases) {
  for (const EncodeCase& c : cases) {
    auto out = adapter.Encode(c.event, c.result);
    ASSERT_TRUE(out) << c.what << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.what;
  }
}

std::shared_ptr<const Adapter> AdapterOf(std::string_view agent) {
  RegisterDialects();
  auto a = Lookup(agent);
  if (!a) {
    ADD_FAILURE() << agent << " is not registered";
    return nullptr;
  }
  return a->Adapter;
}

std::string LongContext() {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + " of a long grave notice list\n";
  return text;
}

std::string CappedJSON() {
  std::string quoted = J(capContext(LongContext()));
  // Drops the literal's two quotes, so the text can be set inside a longer expected string.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace yeld::hook::testing
