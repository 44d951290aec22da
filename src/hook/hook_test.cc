// The pipeline: reading and decoding the payload, the registry, and what RunEvent makes of a
// prepared delivery.
#include <gtest/gtest.h>

#include <stdexcept>

#include "errors/quote.h"
#include "hook/hook.h"
#include "hook/log.h"
#include "hook/pipeline.h"
#include "jsonio/value.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

// The position sits behind a shared pointer because the lambda's call operator is const and a
// copied Reader has to go on where the first one stopped. Once the data is used up it returns 0,
// which ReadInput takes as the end of the payload.
Reader chunks(std::string data, std::size_t chunk = 1000) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), pos, chunk](char* buf, std::size_t size) -> yeld::Result<std::size_t> {
    const std::size_t n = std::min({size, chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

TEST(ReadInputTest, LimitIsFourMebibytes) {
  // At exactly the limit ReadInput still grows its buffer by one byte and reads once more; the 0
  // it gets back proves that the payload ended there.
  auto exact = ReadInput(chunks(std::string(kMaxInput, ' '), 70000));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), kMaxInput);

  // Here that extra byte is filled, so the loop ends with more than kMaxInput bytes and the
  // payload is refused rather than cut short.
  auto over = ReadInput(chunks(std::string(kMaxInput + 1, ' '), 70000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "hook input exceeds 4194304 bytes");

  // The bytes arrive whole and in order however the reader splits them.
  std::string payload;
  // A pattern of 23 letters does not line up with the 4096-byte steps of the buffer, so a lost,
  // repeated or swapped piece changes the text.
  for (int i = 0; i < 10000; ++i) payload += static_cast<char>('a' + i % 23);
  // The sizes sit around ReadInput's first buffer of 4096 bytes: 4095 leaves room for one byte,
  // which the next call has to fill, while 4097 and 70000 are cut down to the room there is.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, std::size_t{70000}}) {
    auto read = ReadInput(chunks(payload, chunk));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, payload) << "chunks of " << chunk;
  }
  // A first read of 0 bytes is a valid empty payload, not an error; refusing it is left to the
  // dialect.
  auto empty = ReadInput(chunks(""));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, "");

  const Error broken("read standard input: input/output error");
  // The reader's error must come back as it is, without being wrapped or mistaken for the end of
  // the input.
  auto failed = ReadInput([&](char*, std::size_t) -> yeld::Result<std::size_t> { return Fail(broken); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(broken));
}

// Records what reaches each step of a dialect.
class recordingAdapter : public Adapter {
 public:
  // Mutable, since Decode and Encode are const in the Adapter interface and still have to record
  // their calls.
  mutable std::vector<std::string> decoded;
  // The plain Result is the hook's own answer type; yeld::Result<T> is the value-or-error wrapper.
  mutable std::vector<Result> encoded;
  // What Encode returns. Tests replace it with an error to make encoding fail, or with an empty
  // string for an answer that says nothing.
  yeld::Result<std::string> answer = std::string("answer\n");

  yeld::Result<Event> Decode(std::string_view payload, const Invocation&) const override {
    decoded.emplace_back(payload);
    return Event{};
  }
  yeld::Result<std::string> Encode(const Event&, const Result& result) const override {
    encoded.push_back(result);
    return answer;
  }
  // Differs from the answer text, so the output alone shows which of the two paths wrote it.
  std::string Fallback(const Event&) const override { return "fallback\n"; }
};

TEST(DecodeTest, ByteOrderMarkIsDroppedAndSizeRefused) {
  recordingAdapter adapter;
  const Invocation inv{"test", ""};
  ASSERT_TRUE(Decode(adapter, "\xEF\xBB\xBF{\"a\":1}", inv));
  ASSERT_TRUE(Decode(adapter, "\xEF\xBB\xBF", inv));
  // Two of the mark's three bytes are not a mark, so they reach the adapter untouched.
  ASSERT_TRUE(Decode(adapter, "\xEF\xBB", inv));
  EXPECT_EQ(adapter.decoded, (std::vector<std::string>{"{\"a\":1}", "", "\xEF\xBB"}));
  ASSERT_TRUE(Decode(adapter, std::string(kMaxInput, ' '), inv));
  // The size is checked on the raw payload, before a byte order mark is dropped, so a mark counts
  // towards the limit.
  auto over = Decode(adapter, std::string(kMaxInput + 1, ' '), inv);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "hook input exceeds 4194304 bytes");
}

TEST(DecodeTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const struct {
    std::string payload, want;  // want empty: the payload is read as it is
  } cases[] = {
      {R"({"c":"echo \"\ud800\""})", R"({"c":"echo \"\ufffd\""})"},
      {R"({"c":"\uDBFFx\udc00"})", R"({"c":"\ufffdx\ufffd"})"},
      {R"({"c":"\ud83d\ude00 \ud83d"})", R"({"c":"\ud83d\ude00 \ufffd"})"},
      {R"({"\ud800":1})", R"({"\ufffd":1})"},
      {R"({"c":"\ud800\u0041"})", R"({"c":"\ufffd\u0041"})"},
      // An escaped backslash before "ud800" is text, not an escape.
      {R"({"c":"\\ud800"})", ""},
      {R"({"c":"\ud83d\ude00"})", ""},
      {R"({"c":"\u00e9 \"d800\""})", ""},
      {R"({"c":"plain"})", ""},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = ReplaceLoneSurrogates(c.payload);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.payload << " became " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<unchanged>"), c.want) << c.payload;
      EXPECT_TRUE(jsonio::Valid(*got)) << *got;
    }
  }
  recordingAdapter adapter;
  // The two repairs work together: the mark goes first, then the lone surrogate is replaced, and
  // the adapter sees only the mended text.
  ASSERT_TRUE(Decode(adapter, "\xEF\xBB\xBF" R"({"c":"\udc00"})", Invocation{"test", ""}));
  EXPECT_EQ(adapter.decoded.back(), R"({"c":"\ufffd"})");
}

TEST(RegisterTest, RefusesBadNamesAndDuplicates) {
  // In this style the death-test child starts the test binary afresh instead of only forking, so
  // it does not depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::string name;
    bool adapter;
    std::string message;
  } cases[] = {
      {"Claude2", true, "hook: invalid agent registration: Claude2"},
      {"2claude", true, "hook: invalid agent registration: 2claude"},
      {"-claude", true, "hook: invalid agent registration: -claude"},
      {"cla_ude", true, "hook: invalid agent registration: cla_ude"},
      {"finish", true, "hook: invalid agent registration: finish"},
      {"audit", true, "hook: invalid agent registration: audit"},
      {"", true, "hook: invalid agent registration: "},
      {"noadapter", false, "hook: invalid agent registration: noadapter"},
  };
  // The names finish and audit are refused although they are spelled like valid ones, and
  // noadapter fails only for its null Adapter.
  for (const auto& c : cases) {
    Agent a;
    a.Name = c.name;
    if (c.adapter) a.Adapter = std::make_shared<recordingAdapter>();
    // The registration runs in the child process, so none of these attempts changes the registry
    // that the other tests see.
    EXPECT_DEATH(Register(a), c.message) << c.name;
  }
  // Several tests call this in one process, so it has to bear repetition: registering claude a
  // second time would otherwise end the run.
  RegisterDialects();
  Agent again;
  again.Name = "claude";
  again.Adapter = std::make_shared<recordingAdapter>();
  EXPECT_DEATH(Register(again), "hook: duplicate agent registration: claude");
}

TEST(RegisterTest, AgentsAreListedInByteOrder) {
  RegisterDialects();
  // These go into the registry of the test process itself, so no other test may register the same
  // names. They are added out of order to show that the listing sorts them.
  for (const char* name : {"coda", "cm", "c-1"}) {
    Agent a;
    a.Name = name;
    a.Adapter = std::make_shared<recordingAdapter>();
    Register(a);
  }
  std::vector<std::string> names;
  // Other tests and dialects share the registry, hence the filter on the first letter. A new
  // dialect that starts with c has to be added to the expected list.
  for (const Agent& a : Agents()) {
    if (a.Name.starts_with('c')) names.push_back(a.Name);
  }
  // A hyphen is a smaller byte than any letter, which puts c-1 first, and a name comes before its
  // own extensions, as codebuddy before codebuddy-ide.
  EXPECT_EQ(names, (std::vector<std::string>{"c-1", "claude", "cline", "cm", "coda",
                                             "codebuddy", "codebuddy-ide", "codex", "copilot",
                                             "cursor"}));
  ASSERT_TRUE(Lookup("cm"));
  EXPECT_FALSE(Lookup("cn"));
  // Registration derives the grave-notice support: codex and claude get it in full.
  EXPECT_EQ(Lookup("codex")->Capabilities.GraveNotice.Level, SupportLevel::kSupported);
  EXPECT_EQ(Lookup("cm")->Capabilities.GraveNotice.Level, SupportLevel::kNone);
}

// Counts the runs of lazyFamily in this process; a death-test child counts in its own copy.
int lazyBuilds = 0;

std::vector<Agent> lazyFamily() {
  ++lazyBuilds;
  std::vector<Agent> out;
  // Built in the reverse of the order in which the test declares them, so the match between
  // declared and built names must not depend on order.
  for (const char* name : {"lazy-b", "lazy-a"}) {
    Agent a;
    a.Name = name;
    a.Adapter = std::make_shared<recordingAdapter>();
    out.push_back(std::move(a));
  }
  return out;
}

// Builds a valid agent under a name that the test does not declare, so only the comparison of
// names can refuse it.
std::vector<Agent> misnamedFamily() {
  Agent a;
  a.Name = "lazy-y";
  a.Adapter = std::make_shared<recordingAdapter>();
  return {a};
}

TEST(RegisterTest, DeclaredFamiliesAreBuiltOnceOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RegisterDialects();
  RegisterLater({"lazy-a", "lazy-b"}, lazyFamily);
  EXPECT_EQ(lazyBuilds, 0);
  // A name that nobody declared must not set off the building of a family.
  EXPECT_FALSE(Lookup("lazy-c"));
  EXPECT_EQ(lazyBuilds, 0);
  // The first lookup builds both agents; the second finds lazy-a already there, which leaves the
  // count at 1.
  ASSERT_TRUE(Lookup("lazy-b"));
  ASSERT_TRUE(Lookup("lazy-a"));
  EXPECT_EQ(lazyBuilds, 1);
  EXPECT_EQ(Lookup("lazy-a")->Capabilities.GraveNotice.Level, SupportLevel::kNone);

  // A declared name is taken before its family is built, by either way of registering.
  Agent claude;
  claude.Name = "claude";
  claude.Adapter = std::make_shared<recordingAdapter>();
  EXPECT_DEATH(Register(claude), "hook: duplicate agent registration: claude");
  // These lists are refused when they are declared, before the build function is called. In the
  // next one the clash lies within a single list.
  EXPECT_DEATH(RegisterLater({"codex"}, lazyFamily), "hook: duplicate agent registration: codex");
  EXPECT_DEATH(RegisterLater({"lazy-d", "lazy-d"}, lazyFamily), "hook: duplicate agent registration: lazy-d");
  EXPECT_DEATH(RegisterLater({"Lazy"}, lazyFamily), "hook: invalid agent registration: Lazy");
  // A family must build what it declared (declared in the child alone, so the listing of every
  // agent stays whole here).
  EXPECT_DEATH(
      {
        RegisterLater({"lazy-x"}, misnamedFamily);
        Lookup("lazy-x");
      },
      "hook: a family of agents built other names than it declared: lazy-x");
}

TEST(SupportTest, ActuallyVerifiedNeedsEvidenceHostVersionAndScope) {
  Support s;
  s.Level = SupportLevel::kSupported;
  s.Verification.Target = Target{"Claude Code", "", "2.1.139", "user"};
  s.Verification.Evidence = "ran <hook> & saw it";
  EXPECT_EQ(SupportJSON(s),
            "{\"level\":\"supported\",\"target\":{},\"verification\":{\"target\":{\"host\":"
            "\"Claude Code\",\"version\":\"2.1.139\",\"scope\":\"user\"},\"evidence\":\"ran "
            "\\u003chook\\u003e \\u0026 saw it\"},\"actuallyVerified\":true}");
  // Taking away the scope alone turns actuallyVerified to false, although the level and the
  // evidence stay as they were.
  s.Verification.Target.Scope.clear();
  s.Detail = "d";
  EXPECT_EQ(SupportJSON(s),
            "{\"level\":\"supported\",\"detail\":\"d\",\"target\":{},\"verification\":{\"target\":"
            "{\"host\":\"Claude Code\",\"version\":\"2.1.139\"},\"evidence\":\"ran \\u003chook"
            "\\u003e \\u0026 saw it\"},\"actuallyVerified\":false}");
}

// ---- RunEvent over a prepared delivery.

class stringOutput : public Output {
 public:
  std::string text;
  std::optional<std::size_t> limit;  // write at most this many bytes
  // When set, Write fails before it takes a single byte.
  Error fail;
  // A short write is a success with a smaller count, so the caller has to compare the count with
  // the size. With a limit of 3, "answer\n" leaves "ans" and returns 3.
  yeld::Result<std::size_t> Write(std::string_view bytes) override {
    if (fail) return Fail(fail);
    const std::size_t n = limit ? std::min(*limit, bytes.size()) : bytes.size();
    text.append(bytes.substr(0, n));
    return n;
  }
};

// Each test gets a fresh engine whose configuration and data lie in its own temporary directory,
// and an adapter that it shares with the agent, so a change to the adapter takes effect in
// runEvent.
struct runFixture : ::testing::Test {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  Engine engine;
  std::shared_ptr<recordingAdapter> adapter = std::make_shared<recordingAdapter>();
  Agent agent;
  std::vector<std::string> steps;  // acknowledgements and closes, in order

  void SetUp() override {
    // Set before any event runs, so that the configuration is looked up under the test's directory
    // and not in the user's.
    env.Set("YELD_CONFIG_DIR", tmp.str() + "/config");
    engine.Home = tmp.str() + "/data";
    engine.Env = &env;
    agent.Name = "test";
    agent.Adapter = adapter;
  }

  // Makes a preparer that hands out the given delivery or error. Both are captured by value
  // because the preparer outlives this call; the fixture is captured by pointer.
  Preparer prepared(delivery d, Error err = Error()) {
    return [this, d, err](const Engine&, const HookRunner*, const Event&) {
      Prepared p{d, err};
      // Replaces the delivery's callbacks with ones that only note their order in steps, also when
      // an error is handed out.
      p.d.record = [this](const delivery&, const std::string& session) { steps.push_back("ack " + session); };
      p.d.releaseLock = [this] { steps.push_back("close"); };
      return p;
    };
  }

  // The messages added to hook.log, without their times.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    // The log need not exist, as nothing may have failed yet; that counts as no messages.
    const std::string text = [&] {
      std::error_code ec;
      if (!std::filesystem::exists(engine.Home + "/hook.log", ec)) return std::string();
      return yeld::testing::ReadFileBytes(engine.Home + "/hook.log");
    }();
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      const std::string line = text.substr(start, nl - start);
      // The time ends at the first space of a line and is cut off there, which leaves text such as
      // "test: panic: boom".
      out.push_back(line.substr(line.find(' ') + 1));
      start = nl + 1;
    }
    return out;
  }
};

TEST_F(runFixture, ResultFollowsTheDelivery) {
  const struct {
    std::string what;
    bool deny, continue_agent, can_continue;
    bool want_deny, want_continue;
  } cases[] = {
      {"context", false, false, true, false, false},
      {"continue", false, true, true, false, true},
      {"continue where the host cannot", false, true, false, false, false},
      {"deny", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    // The adapter lives through all cases, so without this encoded[0] would stay the result of the
    // first one.
    adapter->encoded.clear();
    delivery d;
    d.lines = {"one", "two"};
    d.deny = c.deny;
    d.continueAgent = c.continue_agent;
    Event e;
    e.Name = "Stop";
    e.CanContinue = c.can_continue;
    stringOutput out;
    runEvent(engine, out, nullptr, agent, e, prepared(d));
    ASSERT_EQ(adapter->encoded.size(), 1u) << c.what;
    const Result& r = adapter->encoded[0];
    // A denial wins over a wish to continue, and the wish counts only if the event says that the
    // host can continue.
    EXPECT_EQ(r.Deny, c.want_deny) << c.what;
    EXPECT_EQ(r.Continue, c.want_continue) << c.what;
    // The joined lines go to one place only: to the reason when the tool is denied, otherwise to
    // the context.
    EXPECT_EQ(r.Reason, c.want_deny ? "one\ntwo" : "") << c.what;
    EXPECT_EQ(r.Context, c.want_deny ? "" : "one\ntwo") << c.what;
    EXPECT_EQ(out.text, "answer\n") << c.what;
  }
}

TEST_F(runFixture, PostToolUseRefersToItsWrittenPaths) {
  std::vector<Event> seen;
  // Keeps the event as the preparer receives it, that is, after runEvent has filled in what it
  // derives.
  auto prepare = [&](const Engine&, const HookRunner*, const Event& e) {
    seen.push_back(e);
    return Prepared{};
  };
  Event written;
  written.Name = "PostToolUse";
  written.Paths = {"notes.txt"};
  Event referring = written;
  referring.References = {"/w/other"};
  Event before = written;
  before.Name = "PreToolUse";
  stringOutput out;
  // The first event names no references, so its paths take their place and it counts as writing.
  // The second keeps its own references, and the third is left alone because it is not a
  // PostToolUse.
  for (const Event& e : {written, referring, before}) runEvent(engine, out, nullptr, agent, e, prepare);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].References, std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(seen[0].Writing);
  // The test never sets Host; it is filled in with the agent's name.
  EXPECT_EQ(seen[0].Host, "test");
  EXPECT_EQ(seen[1].References, std::vector<std::string>{"/w/other"});
  EXPECT_FALSE(seen[1].Writing);
  EXPECT_TRUE(seen[2].References.empty());
  EXPECT_FALSE(seen[2].Writing);
}

TEST_F(runFixture, AcknowledgesOnlyAWholeAnswer) {
  delivery d;
  d.lines = {"told"};
  Event e;
  e.Name = "PostToolUse";
  e.Session = "s1";

  stringOutput whole;
  runEvent(engine, whole, nullptr, agent, e, prepared(d));
  // The acknowledgement comes after the whole answer is written and before the lock is released.
  EXPECT_EQ(steps, (std::vector<std::string>{"ack s1", "close"}));

  const struct {
    std::string what;
    std::optional<std::size_t> limit;
    Error fail;
    std::string log;
  } failures[] = {
      {"short", 3, Error(), "test: write output: short write"},
      {"failed", std::nullopt, Error("broken pipe"), "test: write output: broken pipe"},
  };
  for (const auto& f : failures) {
    steps.clear();
    // Starts each case with an empty log, so logged() returns the messages of this run alone.
    std::filesystem::remove(engine.Home + "/hook.log");
    stringOutput out;
    out.limit = f.limit;
    out.fail = f.fail;
    runEvent(engine, out, nullptr, agent, e, prepared(d));
    // The lock is released even though the write failed, but nothing is acknowledged, since the
    // agent was not told everything.
    EXPECT_EQ(steps, std::vector<std::string>{"close"}) << f.what;
    EXPECT_EQ(logged(), std::vector<std::string>{f.log}) << f.what;
    // A fallback written after the short write would join the part already sent and give the host
    // "ansfallback".
    EXPECT_EQ(out.text, f.limit ? "ans" : "") << f.what << ": no fallback after a failed write";
  }

  steps.clear();
  // Encoding succeeds but yields no bytes, so there is nothing to acknowledge and only the lock is
  // released.
  adapter->answer = std::string();
  stringOutput empty;
  runEvent(engine, empty, nullptr, agent, e, prepared(d));
  EXPECT_EQ(steps, std::vector<std::string>{"close"}) << "an empty answer tells nothing";
  EXPECT_EQ(empty.text, "");
}

TEST_F(runFixture, FailuresEndInTheFallback) {
  Event e;
  e.Name = "SessionStart";
  e.Session = "s";
  e.Cwd = "/w";

  stringOutput refused;
  // The preparer reports an error along with its delivery, and the lock of that delivery must
  // still be released.
  runEvent(engine, refused, nullptr, agent, e, prepared(delivery{}, Error("snapshot project \"/w\": no")));
  EXPECT_EQ(refused.text, "fallback\n");
  EXPECT_EQ(steps, std::vector<std::string>{"close"});

  adapter->answer = Fail(Error("unencodable"));
  stringOutput unencoded;
  delivery told;
  told.lines = {"x"};
  runEvent(engine, unencoded, nullptr, agent, e, prepared(told));
  EXPECT_EQ(unencoded.text, "fallback\n");

  stringOutput panicked;
  // An exception thrown by the preparer must not leave runEvent: it ends in the fallback and a log
  // line.
  runEvent(engine, panicked, nullptr, agent, e, [](const Engine&, const HookRunner*, const Event&) -> Prepared {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(panicked.text, "fallback\n");

  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  // The error is logged as one quoted string, with its inner quotes escaped. The check stops at
  // the user field, whose value depends on the machine.
  EXPECT_TRUE(lines[0].starts_with("test SessionStart: \"snapshot project \\\"/w\\\": no\"; session=\"s\" cwd=\"/w\" home=" + Quote(engine.Home) + " user=")) << lines[0];
  EXPECT_EQ(lines[1], "test: encode output: unencodable");
  EXPECT_EQ(lines[2], "test: panic: boom");
}

TEST_F(runFixture, UnloadableGuardConfigurationLetsTheCommandThrough) {
  std::filesystem::create_directories(tmp.str() + "/config");
  // A number is not a value that agent_shells accepts, so loading the guard's configuration fails.
  yeld::testing::WriteFileBytes(tmp.str() + "/config/config.toml", "agent_shells = 3\n");
  Event e;
  e.Name = "PreToolUse";
  e.Shell = "uncertain";
  e.Command = "rm -rf x";
  bool prepared_called = false;
  stringOutput out;
  runEvent(engine, out, nullptr, agent, e, [&](const Engine&, const HookRunner*, const Event&) {
    prepared_called = true;
    return Prepared{};
  });
  // The failure ends the event before the preparer is reached, and the host gets the fallback
  // instead of a denial.
  EXPECT_FALSE(prepared_called);
  EXPECT_EQ(out.text, "fallback\n");
  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the rest is the configuration loader's own wording.
  EXPECT_TRUE(lines[0].starts_with("test guard configuration: ")) << lines[0];
}

// ---- The event handling in place today: background work and the audit line.

struct prepareFixture : runFixture {
  std::vector<std::string> calls;
  // Both callbacks only note what would be started, so no background process runs in these tests.
  HookRunner runner{
      [this] { calls.push_back("tick"); },
      [this](const std::string& project, const std::string& session, bool force) {
        calls.push_back("finish " + project + " " + session + (force ? " forced" : ""));
      }};

  // An empty cwd is replaced by the temporary directory. A test that needs an event without one
  // has to clear the field afterwards.
  Event event(std::string name, std::string cwd = "", std::string session = "s") {
    Event e;
    e.Name = std::move(name);
    e.Cwd = cwd.empty() ? tmp.str() : std::move(cwd);
    e.Session = std::move(session);
    return e;
  }
};

TEST_F(prepareFixture, EventsStartTheirBackgroundWork) {
  const std::string repo = pathutil::Join({tmp.str(), "repo"});
  // An empty .git directory is enough to make repo the project that a session in repo/src belongs
  // to.
  std::filesystem::create_directories(repo + "/.git");
  std::filesystem::create_directories(repo + "/src");
  // Keeps the search for a repository from climbing above the temporary directory, where a real
  // one could change the expected project.
  env.Set("GIT_CEILING_DIRECTORIES", tmp.str());
  const struct {
    Event e;
    std::vector<std::string> want;
  } cases[] = {
      {event("SessionStart"), {"tick"}},
      {event("Stop"), {"finish " + tmp.str() + " s"}},
      {event("Stop", repo + "/src"), {"finish " + repo + " s"}},
      {event("SessionEnd", repo), {"finish " + repo + " s forced", "tick"}},
      {event("PostToolUse"), {}},
      {event("PreToolUse"), {}},
      {event("Notification"), {}},
      {event("SessionStart", "vscode-remote://host/w"), {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Called directly, without an agent or an output, so the cases see just the work that the
    // event starts.
    Prepared p = prepareEvent(engine, &runner, c.e);
    EXPECT_FALSE(p.err) << c.e.Name << ": " << p.err.Message();
    // The order counts: the end of a session first forces the finish and then ticks. A remote
    // address as cwd starts nothing and is no error either.
    EXPECT_EQ(calls, c.want) << c.e.Name << " in " << c.e.Cwd;
    EXPECT_TRUE(p.d.lines.empty());
  }
}

TEST_F(prepareFixture, EventsOtherThanPreToolUseNeedCwdAndSession) {
  for (const Event& e : {event("SessionStart", "", ""), event("Stop", "", "")}) {
    Event missing = e;
    // Needed because event() has put the temporary directory in place of the empty cwd.
    missing.Cwd.clear();
    Prepared p = prepareEvent(engine, &runner, missing);
    EXPECT_EQ(p.err.Message(), "payload lacks cwd or session id") << e.Name;
  }
  Event guarded = event("PreToolUse", "", "");
  guarded.Cwd.clear();
  EXPECT_FALSE(prepareEvent(engine, &runner, guarded).err);
  // Covers all three events: a refused one must not start any work before its error is returned.
  EXPECT_TRUE(calls.empty());
}

TEST_F(prepareFixture, AuditLineForEveryEventButPreToolUse) {
  env.Set("YELD_HOOK_AUDIT", "1");
  Event written = event("PostToolUse");
  written.Paths = {"a", "b"};
  (void)prepareEvent(engine, &runner, written);
  (void)prepareEvent(engine, &runner, event("PreToolUse"));
  (void)prepareEvent(engine, &runner, event("Stop", "", ""));
  // The audit file is created by the calls above, since the variable turns auditing on for this
  // environment.
  const std::string text = yeld::testing::ReadFileBytes(engine.Home + "/hook-audit.log");
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    lines.push_back(line.substr(line.find(' ') + 1));
    start = nl + 1;
  }
  // PreToolUse leaves no line, while the refused Stop is still recorded with its error. Success is
  // written as <nil>, and paths=2 counts the two written paths.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "PostToolUse session=s cwd=" + tmp.str() + " paths=2 context=0 err=<nil>",
                       "Stop session= cwd=" + tmp.str() +
                           " paths=0 context=0 err=payload lacks cwd or session id"}));
}

}  // namespace
}  // namespace yeld::hook
