// The nerdctl client and provider against recorded answers of the client (nerdctl is not
// packaged for this system): how its output is read, how the engine target is chosen, pinned and
// checked again, which containers are refused, and what each guarded action sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/extres/extres.h"
#include "nerdctl/nerdctl.h"
#include "nerdctl/provider.h"

namespace yeld::nerdctl {
namespace {

// A run that ended well: exit code 0, the program started and no error set, so what a test checks
// next depends on the text in `out`.
procrun::Output ok(std::string out) {
  procrun::Output o;
  o.out = std::move(out);
  o.exit_code = 0;
  o.started = true;
  return o;
}

// A run that started and then exited with 1. The text is copied into `err` first and moved into
// the ExitError last; in the other order the standard error would be left moved-from while the
// typed error kept the message.
procrun::Output failed(std::string err) {
  procrun::Output o;
  o.err = err;
  o.exit_code = 1;
  o.started = true;
  o.error = Error::Typed(procrun::ExitError{1, std::move(err)});
  return o;
}

// 64 lower-case hexadecimal digits, the full form an ID must have. Tests derive bad IDs from it:
// dropping the first digit leaves 63, and the first 12 make the short ID.
constexpr std::string_view kID = "7d4bb5f2a1e3c0d9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5";
constexpr std::string_view kOther = "1111111111111111111111111111111111111111111111111111111111111111";

// What "nerdctl info --mode native --format json" prints, cut to what is read.
std::string info(const std::string& ns = "default", const std::string& id = "7f3c9a",
                 const std::string& root = "/var/lib/containerd") {
  // The namespace goes into both places where an answer can name it, so the two agree here; a test
  // of conflicting namespaces has to write its own text. Doubled braces are fmt's escape for one
  // literal brace.
  return fmt::format(R"({{"Namespace":"{}","Snapshotter":"overlayfs","Daemon":{{"Server":{{"uuid":"{}"}}}},
    "Name":"buildvm","OSType":"linux","ContainerdRoot":"{}","Client":{{"Namespace":"{}"}}}})",
                     ns, id, root, ns);
}

// One element of "container inspect".
std::string element(const std::string& extra = "", const std::string& state = R"({"Running":false,"StartedAt":"2024-05-01T10:05:00Z"})") {
  // `extra` lands between the HostConfig object and the closing brace, so it must be empty or
  // begin with a comma. `state` replaces the whole State object. The creation time, half second
  // included, and the default start time equal those in recorded(), which is why a default element
  // passes as the recorded container.
  return fmt::format(R"({{"Id":"{}","Created":"2024-05-01T10:00:00.5Z","Name":"/web","Namespace":"default",
    "State":{},"Config":{{"Labels":{{"a":"b"}}}},"HostConfig":{{"AutoRemove":false}}{}}})",
                     kID, state, extra);
}

// The target that binding to the default info() answer must give, field for field. EngineID joins
// the same values: uuid 7f3c9a, host buildvm, driver overlayfs, the rootless flag, the namespace
// and the containerd root. A change to a default of info() has to be made here too, or guarded
// actions will report a changed engine.
Target pinnedTarget() {
  Target t;
  t.Mode = "default";
  t.Namespace = "default";
  t.Hostname = "buildvm";
  t.Driver = "overlayfs";
  t.ContainerdRoot = "/var/lib/containerd";
  t.OSType = "linux";
  t.EngineID = "7f3c9a|buildvm|overlayfs|rootless=false|default|/var/lib/containerd";
  return t;
}

struct fixture : ::testing::Test {
  // The process ID keeps test processes that run at the same time out of each other's directory;
  // within one process, TearDown removes it before the next test makes it again.
  std::string dir = ::testing::TempDir() + "/nerdctlbin" + std::to_string(::getpid());
  procrun::MapEnv env;
  struct runner : procrun::Runner {
    std::function<procrun::Output(const std::vector<std::string>&)> answer;
    // Mutable because Run is const in the interface yet has to record the call.
    mutable std::vector<procrun::Command> calls;
    procrun::Output Run(const Context&, const procrun::Command& cmd) const override {
      calls.push_back(cmd);
      return answer(cmd.args);
    }
  } run;
  CLI cli;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    // An empty file with the execute bit is enough: it has to be found on PATH, but the runner
    // answers in its place, so it is never executed.
    FILE* f = std::fopen((dir + "/nerdctl").c_str(), "w");
    std::fclose(f);
    std::filesystem::permissions(dir + "/nerdctl", std::filesystem::perms::owner_all);
    env.Set("PATH", dir);
    // Both are plain pointers into the fixture. A copy of `cli`, such as the one the provider
    // tests put in a shared_ptr, therefore sees later changes to `run.answer` and `env`, and must
    // not outlive the fixture.
    cli.runner = &run;
    cli.env = &env;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // An engine answering info, inspect (from `inspect`), ps (from `ps`) and the actions.
  void engine(std::string inspectOut, std::string psOut = "") {
    // The two texts are captured by value, so the answer outlives this call. An empty `psOut`
    // stands for the default listing of one container named web, so an empty listing cannot be
    // asked for here. Calling engine() again replaces the answers but leaves the recorded calls in
    // place.
    run.answer = [inspectOut, psOut](const std::vector<std::string>& a) {
      const auto has = [&](std::string_view w) { return std::find(a.begin(), a.end(), w) != a.end(); };
      if (has("info")) return ok(info());
      if (has("inspect")) return ok(inspectOut);
      if (has("ps")) return ok(psOut.empty() ? fmt::format(R"({{"ID":"{}","Names":"web"}})", kID) : psOut);
      return ok("");
    };
  }
  // The argument lists, in order, of the calls holding `verb` as one whole argument. It counts
  // from the last `run.calls.clear()`, so a test that checks several actions in turn clears the
  // calls between them.
  std::vector<std::vector<std::string>> sent(std::string_view verb) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : run.calls) {
      if (std::find(c.args.begin(), c.args.end(), verb) != c.args.end()) out.push_back(c.args);
    }
    return out;
  }
  // The identity as pinned from the default element() on the default engine. Since ID, creation
  // instant, target and start time all match, a test makes exactly one of them differ to provoke
  // one refusal.
  Identity recorded() {
    Identity id;
    id.ID = std::string(kID);
    id.ShortID = id.ID.substr(0, 12);
    id.Name = "web";
    id.Target = pinnedTarget();
    id.Created = *jsonio::ParseTime("2024-05-01T10:00:00.5Z");
    id.StartedAt = "2024-05-01T10:05:00Z";
    return id;
  }
};

TEST(NerdctlDecodingTest, InspectOutputInEveryShapeItComesIn) {
  const Target t = pinnedTarget();
  const std::string id(kID);
  // Two stages are checked apart: `count` is what UnmarshalInspections yields, `decodes` is
  // whether DecodeInspection then accepts the element. A bad ID or time still counts as one
  // element, since it fails only in the second stage.
  const struct {
    std::string name, out;
    std::size_t count;
    bool decodes;
  } shapes[] = {
      {"one object", R"({"Id":")" + id + R"(","Created":"2024-05-01T10:00:00Z"})", 1, true},
      {"an array", R"([{"ID":")" + id + R"(","Created":"2024-05-01 10:00:00 +0000 UTC"}])", 1, true},
      {"null", "null", 0, true},
      {"nothing", " \n", 0, true},
      {"spaced time with a fraction", R"({"Id":")" + id + R"(","Created":"2024-05-01 10:00:00.5 +0200 CEST"})", 1, true},
      {"time without an offset", R"({"Id":")" + id + R"(","Created":"2024-05-01T10:00:00"})", 1, true},
      {"numeric time", R"({"Id":")" + id + R"(","Created":1714557600})", 1, false},
      {"upper-case ID", R"({"Id":"7D4BB5F2A1E3C0D9B8A7F6E5D4C3B2A1F0E9D8C7B6A5F4E3D2C1B0A9F8E7D6C5","Created":"2024-05-01T10:00:00Z"})", 1, false},
      {"63 digits", R"({"Id":")" + id.substr(1) + R"(","Created":"2024-05-01T10:00:00Z"})", 1, false},
      {"no creation time", R"({"Id":")" + id + R"("})", 1, false},
      {"a time in no form", R"({"Id":")" + id + R"(","Created":"yesterday"})", 1, false},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    auto all = UnmarshalInspections(s.out);
    ASSERT_TRUE(all) << all.error().Message();
    ASSERT_EQ(all->size(), s.count);
    // With no element there is no front() to decode.
    if (s.count == 0) continue;
    auto c = DecodeInspection(all->front(), t);
    EXPECT_EQ(bool(c), s.decodes) << (c ? "" : c.error().Message());
  }
  // Kept in a named variable because the parsed values point into this text; a temporary would be
  // gone before the decoding. The offset is applied, not dropped: 10:00:00.5 at +0200 is
  // 08:00:00.5Z.
  const std::string spacedOut = R"({"Id":")" + id + R"(","Created":"2024-05-01 10:00:00.5 +0200 CEST"})";
  auto spaced = UnmarshalInspections(spacedOut);
  EXPECT_EQ(jsonio::FormatTime(DecodeInspection(spaced->front(), t)->Id.Created), "2024-05-01T08:00:00.5Z");
}

TEST(NerdctlDecodingTest, WhatOneElementSays) {
  const Target t = pinnedTarget();
  const std::string id(kID);
  // Each field comes by its less usual route: the name and auto-remove from labels, the running
  // state from a padded Status, the start time in the spaced form. Label `k` is given twice with
  // different values to show which source wins, and the bind and volume lists hold repeats and
  // unusable entries.
  const std::string body = R"({"ID":")" + id + R"(","Created":"2024-05-01T10:00:00Z",
    "Labels":{"nerdctl/name":"/fromlabel","nerdctl/auto-remove":"  TRUE ","k":"top"},
    "Config":{"Labels":{"k":"config"},"StopTimeout":3},
    "State":{"Status":" Running ","StartedAt":"2024-05-01 10:05:00 +0000 UTC"},
    "HostConfig":{"Binds":["C:\\src:/src","relative:/x","/home/u/app:/app:ro","C:\\work"]},
    "Mounts":[{"Type":"bind","Source":"/home/u/app"},{"Type":"VOLUME","Name":"cache"},{"Type":"volume","Name":"cache"}]})";
  auto all = UnmarshalInspections(body);
  ASSERT_TRUE(all);
  auto c = DecodeInspection(all->front(), t);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Id.ID, id);
  // There is no Name field, so the nerdctl/name label supplies it, and its leading slash is
  // stripped as from a real name.
  EXPECT_EQ(c->Id.Name, "fromlabel");
  EXPECT_EQ(c->Id.ShortID, id.substr(0, 12));
  // Config.Labels overrides the top-level Labels for the same key, while keys found only at the
  // top level, such as nerdctl/name, still count.
  EXPECT_EQ(c->Labels->at("k"), "config");
  // HostConfig does not mention AutoRemove; the label alone sets it, trimmed and in any letter
  // case.
  EXPECT_TRUE(c->AutoRemove);
  EXPECT_TRUE(c->Running);
  EXPECT_EQ(c->Id.StartedAt, "2024-05-01T10:05:00Z");
  EXPECT_EQ(c->StopTimeout, 3);
  // The element names no namespace, so the pinned target's is taken over.
  EXPECT_EQ(c->Namespace, "default");
  // Mounts come first, then HostConfig.Binds. /home/u/app is in both and is kept once; the
  // relative entry and `C:\work`, which has no container path after it, are dropped. The raw
  // string holds JSON escapes, so `C:\\src` there is one backslash once parsed.
  EXPECT_EQ(c->Binds, (std::vector<std::string>{"/home/u/app", "C:\\src"}));
  EXPECT_EQ(c->Volumes, (std::vector<std::string>{"cache"}));

  // A drive letter's colon does not separate host from container path: `C:\work\app:/src:ro` is
  // cut at its second colon, while `C:\work` has no other colon and gives nothing. `cache:/data`
  // names a volume, not an absolute path, and gives nothing either.
  for (const auto& [entry, source] : std::vector<std::pair<std::string, std::string>>{
           {"C:\\work\\app:/src:ro", "C:\\work\\app"}, {"/home/u/app:/src", "/home/u/app"},
           {"cache:/data", ""}, {"C:\\work", ""}, {"  ", ""}, {"\\\\srv\\share:/s", "\\\\srv\\share"}}) {
    EXPECT_EQ(ParseBindSource(entry), source) << entry;
  }
}

TEST(NerdctlDecodingTest, ANamespaceThatIsNotTheTargetsIsRefused) {
  const Target t = pinnedTarget();
  const std::string id(kID);
  // `extra` must begin with a comma, as it follows the Created field. The text and the parsed
  // values die with the lambda, which is fine because the Container returned holds strings of its
  // own.
  const auto decode = [&](const std::string& extra) {
    const std::string out = R"({"Id":")" + id + R"(","Created":"2024-05-01T10:00:00Z")" + extra + "}";
    auto all = UnmarshalInspections(out);
    return DecodeInspection(all->front(), t);
  };
  EXPECT_TRUE(decode(R"(,"Namespace":"default","Labels":{"nerdctl/namespace":"default"})"));
  const struct {
    std::string extra, message;
  } cases[] = {
      {R"(,"Namespace":"default","Labels":{"nerdctl/namespace":"other"})", R"(container namespace "default" conflicts with label "other")"},
      {R"(,"Namespace":"other")", R"(container namespace "other" (expected "default"))"},
      {R"(,"Labels":{"nerdctl/namespace":"Default"})", R"(container label nerdctl/namespace="Default" (expected "default"))"},
  };
  // The comparison is exact, so a label "Default" does not pass for "default". A mismatch matches
  // both sentinels: a caller can ask whether the identity is wrong in general or whether the
  // target moved.
  for (const auto& c : cases) {
    auto got = decode(c.extra);
    ASSERT_FALSE(got) << c.extra;
    EXPECT_TRUE(Is(got.error(), ErrIdentityChanged));
    EXPECT_TRUE(Is(got.error(), ErrTargetChanged));
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
  }
  // Without a target nothing decodes.
  const std::string plain = R"({"Id":")" + id + R"(","Created":"2024-05-01T10:00:00Z"})";
  auto all = UnmarshalInspections(plain);
  EXPECT_TRUE(Is(DecodeInspection(all->front(), std::nullopt).error(), ErrIdentityChanged));
}

TEST(NerdctlAdmissionTest, ContainersThatAreNotStandaloneAreRefused) {
  // An empty map leaves Labels unset rather than present and empty, so the namespace case runs
  // without any labels at all.
  const auto container = [](std::map<std::string, std::string> labels, std::string ns = "default") {
    Container c;
    c.Namespace = std::move(ns);
    if (!labels.empty()) c.Labels = std::move(labels);
    return c;
  };
  // A null `want` means the container is admitted. The table also fixes what counts as a label: a
  // Kubernetes one counts by its key even with an empty value, with blanks and letter case in the
  // key ignored, whereas a Compose one needs a value that is not blank.
  const struct {
    std::string name;
    Container c;
    const Error* want;
  } cases[] = {
      {"standalone", container({{"app", "web"}}), nullptr},
      {"the k8s.io namespace", container({}, "K8S.IO"), &ErrKubernetes},
      {"a Kubernetes label beats Compose", container({{"io.kubernetes.pod.name", ""}, {"com.docker.compose.project", "p"}}), &ErrKubernetes},
      {"a CRI label", container({{" IO.CRI-CONTAINERD.kind", "sandbox"}}), &ErrKubernetes},
      {"Compose", container({{"com.docker.compose.project", "p"}}), &ErrCompose},
      {"a blank Compose label does not count", container({{"nerdctl/compose.project", "  "}}), nullptr},
      {"swarm", container({{"com.docker.swarm.service.id", "x"}}), &ErrOrchestrated},
  };
  for (const auto& c : cases) {
    const Error got = c.c.AdmissionError();
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    } else {
      EXPECT_TRUE(Is(got, *c.want)) << c.name << ": " << got.Message();
      // Each refusal must also match the external-resource contract's Unsupported, because the
      // lifecycle classifies by that one and does not look at the nerdctl sentinels.
      EXPECT_TRUE(Is(got, extres::Sentinels().Unsupported)) << c.name;
    }
  }
  // A pod name alone, without labels or a Kubernetes namespace, is enough to count as
  // orchestrated.
  Container pod;
  pod.PodName = "p1";
  EXPECT_TRUE(Is(pod.AdmissionError(), ErrOrchestrated));
  Container rm;
  rm.AutoRemove = true;
  EXPECT_TRUE(Is(rm.AdmissionError(), ErrAutoRemove));
}

TEST(NerdctlTextsTest, NotFoundAnswersStopWaitsAndReclaims) {
  // An answer counts as "not found" when it says so about the very reference asked for, in any
  // letter case. The last two rows contain similar words but tell of an unreachable socket and a
  // missing program. Taking those for an absent container would report a container as gone when
  // nobody had looked.
  const struct {
    std::string err, ref;
    bool notFound;
  } stderrs[] = {
      {R"(time="..." level=fatal msg="container \"web\" in namespace \"default\": not found")", "web", true},
      {R"(time="..." level=fatal msg="container \"web\" in namespace \"default\": not found")", "api", false},
      {"container web in namespace default: not found", "WEB", true},
      {"Error: No such container: web", "web", true},
      {"Error: no such container: web", "api", false},
      {"dial unix /run/containerd/containerd.sock: no such container web", "web", false},
      {"exec: \"nerdctl\": executable file not found in $PATH", "", false},
  };
  for (const auto& s : stderrs) EXPECT_EQ(IsNotFoundStderr(s.err, s.ref), s.notFound) << s.err << " / " << s.ref;

  using std::chrono::seconds;
  Target windows = pinnedTarget();
  windows.OSType = "windows";
  // The waits are the time-out plus 5 s: 10 + 5 = 15 by default, 30 + 5 = 35 on an engine that is
  // not Linux, and 3 + 5 = 8 where the container sets its own, whatever the system. Without a
  // target the Linux default applies. The largest int64 would overflow when turned into a
  // duration, so it ends at Duration::max().
  const struct {
    std::optional<int64_t> timeout;
    std::optional<Target> target;
    Duration want;
  } waits[] = {
      {std::nullopt, pinnedTarget(), seconds(15)}, {std::nullopt, windows, seconds(35)},
      {std::nullopt, std::nullopt, seconds(15)},   {-1, pinnedTarget(), std::chrono::hours(24)},
      {3, windows, seconds(8)},                    {std::numeric_limits<int64_t>::max(), std::nullopt, Duration::max()},
  };
  for (const auto& w : waits) {
    Container c;
    c.StopTimeout = w.timeout;
    c.Id.Target = w.target;
    EXPECT_EQ(c.StopWait(), w.want);
  }

  // One container is taken through the cases in turn, so each step builds on the state left by the
  // one before: same start and stopped, running, then stopped with a later start.
  Identity burial;
  burial.StartedAt = "2024-05-01T10:05:00Z";
  Container seen;
  seen.Id.StartedAt = burial.StartedAt;
  EXPECT_FALSE(seen.Reclaimed(burial).first);
  seen.Running = true;
  EXPECT_TRUE(seen.Reclaimed(burial).first);
  seen.Running = false;
  seen.Id.StartedAt = "2024-05-02T09:00:00Z";
  EXPECT_TRUE(seen.Reclaimed(burial).first);
  // The record has a start time and the engine now gives none, so whether it was restarted cannot
  // be told; that is an error, not a "no".
  seen.Id.StartedAt.clear();
  EXPECT_TRUE(seen.Reclaimed(burial).second);
  // With no start time on either side there is no sign of a start, and the container is not
  // running, so it is not reclaimed.
  burial.StartedAt.clear();
  EXPECT_FALSE(seen.Reclaimed(burial).first);
}

TEST(NerdctlTargetTest, TargetsAreCheckedAndNamed) {
  // 76 characters is the longest namespace accepted; the table tries it and then one character
  // more. Separators must stand singly between other characters, hence the refusal of "a..b", "a-"
  // and "-a".
  const std::string ns76(76, 'a');
  for (const auto& [ns, valid] : std::vector<std::pair<std::string, bool>>{
           {"default", true}, {"a.b_c-d", true}, {ns76, true}, {ns76 + "a", false}, {"a..b", false},
           {"a-", false}, {" default", false}, {"", false}, {"-a", false}}) {
    EXPECT_EQ(ValidNamespace(ns), valid) << ns;
  }
  // An empty address is valid and means the default engine. A leading dash could be read as a flag
  // on the command line, and "#" and "|" separate the parts of endpoints and scope keys, so an
  // address holding one could make two targets look alike. Blanks and control characters are
  // refused beyond ASCII too.
  for (const auto& [address, valid] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"/run/containerd/containerd.sock", true}, {"-x", false}, {"a#b", false},
           {"a|b", false}, {"a\tb", false}, {"a b", false}, {"a\xc2\x85", false}, {"a\xe3\x80\x80", false}}) {
    EXPECT_EQ(ValidAddress(address), valid) << address;
  }
  Target t = pinnedTarget();
  EXPECT_EQ(t.Endpoint(), "default://ns/default");
  // The path is percent-escaped before it joins the endpoint: ":" becomes %3A and each backslash
  // %5C, while letters and dots stay.
  t.ConfigFile = "C:\\Users\\me\\nerdctl.toml";
  EXPECT_EQ(t.Endpoint(), "default://ns/default#toml=C%3A%5CUsers%5Cme%5Cnerdctl.toml");
  t.ConfigFile.clear();
  // Mode is still "default" here, yet the endpoint takes the address form: its shape follows from
  // whether Address is set.
  t.Address = "/run/k3s/containerd.sock";
  EXPECT_EQ(t.Endpoint(), "/run/k3s/containerd.sock#ns=default");
  Identity id;
  id.ID = std::string(kID);
  id.Target = t;
  EXPECT_EQ(id.Key(), "nerdctl:/run/k3s/containerd.sock#ns=default/" + t.EngineID + "/" + id.ID);
  // ShortID was never filled in, so the display text falls back to the first 12 digits of the ID.
  EXPECT_EQ(id.Display(), "nerdctl:" + id.ID.substr(0, 12));
  id.Name = "web";
  EXPECT_EQ(id.Display(), "nerdctl:web (" + id.ID.substr(0, 12) + ")");
}

TEST_F(fixture, TheEnvironmentChoosesTheTargetAndBindingPinsIt) {
  // A namespace of blanks alone counts as unset, but one with a leading space is refused rather
  // than trimmed. The last row passes the check of the variable itself and fails later, when the
  // engine's answer names "default" instead of "dev".
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string refusal;  // empty: binds
  } cases[] = {
      {"nothing set", {}, ""},
      {"blank namespace is unset", {{"CONTAINERD_NAMESPACE", "   "}}, ""},
      {"a namespace with a leading space", {{"CONTAINERD_NAMESPACE", " default"}}, R"(invalid CONTAINERD_NAMESPACE " default")"},
      {"an address like a flag", {{"CONTAINERD_ADDRESS", "--help"}}, R"(invalid CONTAINERD_ADDRESS "--help")"},
      {"another namespace than the engine's", {{"CONTAINERD_NAMESPACE", "dev"}}, R"(namespace "default" (expected "dev"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment drops the variables of the previous case, and PATH with them, so it has to
    // be set again. Assigning in place matters: `cli.env` points at this object.
    env = procrun::MapEnv();
    env.Set("PATH", dir);
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    run.answer = [](const std::vector<std::string>&) { return ok(info()); };
    auto bound = cli.bind(Context::Background());
    if (c.refusal.empty()) {
      ASSERT_TRUE(bound) << bound.error().Message();
      // The target sits in the value that bind returns; `cli` itself stays unbound, so the next
      // case starts afresh.
      EXPECT_EQ(*bound->target, pinnedTarget());
      continue;
    }
    ASSERT_FALSE(bound);
    EXPECT_TRUE(Is(bound.error(), ErrTargetChanged));
    EXPECT_NE(bound.error().Message().find(c.refusal), std::string::npos) << bound.error().Message();
  }

  // An address and a relative configuration file: flags in front of every command, the file as
  // an absolute path in the environment and, escaped, in the endpoint.
  env = procrun::MapEnv();
  env.Set("PATH", dir);
  env.Set("CONTAINERD_ADDRESS", "/run/k3s/containerd.sock");
  env.Set("CONTAINERD_NAMESPACE", "default");
  env.Set("NERDCTL_TOML", "conf/nerdctl.toml");
  run.calls.clear();
  run.answer = [](const std::vector<std::string>& a) {
    if (std::find(a.begin(), a.end(), "info") != a.end()) return ok(info());
    return ok("[" + element() + "]");
  };
  auto c = cli.Inspect(Context::Background(), "web");
  ASSERT_TRUE(c) << c.error().Message();
  const std::string abs = (std::filesystem::current_path() / "conf/nerdctl.toml").string();
  EXPECT_EQ(c->Id.Target->ConfigFile, abs);
  EXPECT_NE(c->Id.Target->Endpoint().find("#toml=%2F"), std::string::npos) << c->Id.Target->Endpoint();
  // One call to learn the engine, one to inspect: a single Inspect binds once.
  ASSERT_EQ(run.calls.size(), 2u);
  // The target flags stand before the verb, and "--" ends the options, so a reference that begins
  // with a dash cannot be taken for one.
  EXPECT_EQ(run.calls[1].args, (std::vector<std::string>{"--address", "/run/k3s/containerd.sock", "--namespace",
                                                         "default", "container", "inspect", "--", "web"}));
  // The child gets the configuration file through its environment, made absolute. The address and
  // namespace variables are taken out, since the flags already carry those values and the child
  // must not see a second source for them.
  std::vector<std::string> targetVars;
  for (const std::string& e : run.calls[1].env) {
    if (e.starts_with("CONTAINERD_") || e.starts_with("NERDCTL_")) targetVars.push_back(e);
  }
  EXPECT_EQ(targetVars, (std::vector<std::string>{"NERDCTL_TOML=" + abs}));
}

TEST_F(fixture, InfoAnswersThatAreRefusedOrAskedAgain) {
  // `retried` marks the one failure that is asked again, without --mode; the other rows must be
  // settled by a single call. An answer whose namespace fits but which says nothing to identify
  // the engine is refused, as there would be nothing to pin.
  const struct {
    std::string name, first, refusal;
    bool retried;
  } cases[] = {
      {"two namespaces", R"({"Namespace":"a","Client":{"Namespace":"b"},"ID":"x"})", R"(conflicting info namespaces "a" and "b")", false},
      {"no engine facts", R"({"Namespace":"default"})", "nerdctl endpoint, namespace, or engine changed", false},
      {"not JSON", "hello", "parse nerdctl info: ", false},
      {"an old nerdctl without --mode", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run.calls.clear();
    run.answer = [&](const std::vector<std::string>& a) {
      if (std::find(a.begin(), a.end(), "--mode") != a.end()) {
        return c.retried ? failed("unknown flag: --mode") : ok(c.first);
      }
      return ok(R"({"ID":"x","Name":"h"})");
    };
    auto bound = cli.bind(Context::Background());
    EXPECT_EQ(run.calls.size(), c.retried ? 2u : 1u);
    if (c.refusal.empty()) {
      ASSERT_TRUE(bound) << bound.error().Message();
      EXPECT_EQ(bound->target->Namespace, "default");
      // The plain answer has an ID and a host name but no driver, namespace or root. The empty
      // driver keeps its place between two bars, the namespace comes from the chosen target, and a
      // missing root adds no part at the end.
      EXPECT_EQ(bound->target->EngineID, "x|h||rootless=false|default");
      continue;
    }
    ASSERT_FALSE(bound);
    EXPECT_NE(bound.error().Message().find(c.refusal), std::string::npos) << bound.error().Message();
  }
  // Another failure is not asked again.
  run.calls.clear();
  // Only an unknown --mode flag leads to a second call; a denied permission would fail the same
  // way again and is reported at once.
  run.answer = [](const std::vector<std::string>&) { return failed("permission denied"); };
  auto bound = cli.bind(Context::Background());
  ASSERT_FALSE(bound);
  EXPECT_EQ(run.calls.size(), 1u);
  EXPECT_TRUE(Is(bound.error(), ErrNerdctlUnavailable));
  EXPECT_NE(bound.error().Message().find("nerdctl info: nerdctl unavailable: "), std::string::npos);
}

TEST_F(fixture, APinnedContainerIsActedOnOnlyOnItsOwnEngine) {
  engine("[" + element() + "]");
  // The capture copies the current answer before the assignment replaces it. Calling `run.answer`
  // from inside the new function instead would recurse without end.
  run.answer = [inner = run.answer](const std::vector<std::string>& a) {
    if (std::find(a.begin(), a.end(), "info") != a.end()) return ok(info("default", "another-daemon"));
    return inner(a);
  };
  // Binding finds a different uuid than the recorded target's, so the stop ends before any command
  // goes out. The error must say both that nothing was sent and why, and name the engine found as
  // well as the recorded endpoint.
  Error err = cli.Stop(Context::Background(), recorded(), nullptr);
  EXPECT_TRUE(Is(err, ErrActionNotSent));
  EXPECT_TRUE(Is(err, ErrTargetChanged));
  EXPECT_NE(err.Message().find(R"(engine "another-daemon|)"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("at default://ns/default"), std::string::npos) << err.Message();
  EXPECT_TRUE(sent("stop").empty());
}

TEST_F(fixture, GuardedActionsSendOneCommandOrNone) {
  // A stop: the evidence callback sees the container, then "stop -- ID" goes out with its wait.
  engine("[" + element() + "]");
  std::optional<Container> seen;
  // An Error that holds nothing converts to false, so EXPECT_FALSE here asserts success, and the
  // empty Error the callback returns lets the stop go on.
  EXPECT_FALSE(cli.Stop(Context::Background(), recorded(), [&](const Container& c) {
    seen = c;
    return Error();
  }));
  ASSERT_TRUE(seen);
  auto stops = sent("stop");
  ASSERT_EQ(stops.size(), 1u);
  // The command names the full ID, not "web", which another container could have taken over since.
  // No --address is sent, as the pinned target has none.
  EXPECT_EQ(stops[0], (std::vector<std::string>{"--namespace", "default", "stop", "--", std::string(kID)}));
  for (const auto& c : run.calls) {
    if (std::find(c.args.begin(), c.args.end(), "stop") != c.args.end()) {
      // The element sets no stop time-out, so the run may take 10 s plus the 5 s margin.
      EXPECT_EQ(c.timeout, std::chrono::seconds(15));
    }
  }

  // A refused callback sends nothing.
  run.calls.clear();
  // The callback's error stops the action while the container is still untouched.
  Error refused = cli.Stop(Context::Background(), recorded(), [](const Container&) { return Error("journal full"); });
  EXPECT_TRUE(Is(refused, ErrActionNotSent));
  EXPECT_TRUE(sent("stop").empty());

  // A container answering to the full ID as its name blocks every action.
  run.calls.clear();
  // The second container's Names is one comma-separated string; split, it contains the first
  // container's full ID. A command given that ID could then reach either container, so the start
  // is refused although the recorded container itself matches.
  engine("[" + element() + "]", fmt::format(R"([{{"ID":"{}","Names":["web"]}},{{"ID":"{}","Names":"x,{}"}}])", kID, kOther, kID));
  Error collision = cli.Start(Context::Background(), recorded());
  EXPECT_TRUE(Is(collision, ErrNameIsFullID));
  EXPECT_TRUE(sent("start").empty());

  // A running container is kept by a removal, and so is one started since.
  for (const std::string state : {R"({"Running":true,"StartedAt":"2024-05-01T10:05:00Z"})",
                                  R"({"Running":false,"StartedAt":"2024-05-03T00:00:00Z"})"}) {
    run.calls.clear();
    engine("[" + element("", state) + "]");
    // Being kept is an outcome, not a failure: the first value is true and the error empty. The
    // first state is caught by Running, the second by a start time later than the recorded one.
    auto [kept, err] = cli.Remove(Context::Background(), recorded(), nullptr);
    EXPECT_TRUE(kept) << state;
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(sent("rm").empty());
  }

  // A removal whose container is gone afterwards, with another container gone too.
  run.calls.clear();
  // The counters make the engine change over time. The first inspection finds the container and
  // later ones do not; the first two listings show both IDs and later ones none. If Remove comes
  // to list or inspect a different number of times beforehand, these limits must change with it.
  int inspections = 0, lists = 0;
  run.answer = [&](const std::vector<std::string>& a) {
    const auto has = [&](std::string_view w) { return std::find(a.begin(), a.end(), w) != a.end(); };
    if (has("info")) return ok(info());
    if (has("inspect")) return ++inspections == 1 ? ok("[" + element() + "]") : failed(fmt::format("no such container: {}", kID));
    if (has("ps")) {
      return ++lists <= 2 ? ok(fmt::format("{{\"ID\":\"{}\"}}\n{{\"ID\":\"{}\"}}\n", kID, kOther)) : ok("");
    }
    return ok("");
  };
  std::vector<std::string> listed;
  auto [kept, err] = cli.Remove(Context::Background(), recorded(), [&](const std::vector<std::string>& ids) {
    listed = ids;
    return Error();
  });
  EXPECT_FALSE(kept);
  EXPECT_EQ(listed, (std::vector<std::string>{std::string(kID), std::string(kOther)}));
  // The outcome is wrong, yet rm goes out exactly once: a second try could hit yet another
  // container. The recorded container is gone, so `kept` is false, and the error is there because
  // kOther vanished along with it.
  EXPECT_EQ(sent("rm").size(), 1u);
  EXPECT_TRUE(Is(err, ErrSameNameRemoval)) << err.Message();
  EXPECT_NE(err.Message().find("another container disappeared during rm: " + std::string(kOther)), std::string::npos);
}

TEST_F(fixture, ListingsReadEveryFormAndRefuseShortIDs) {
  const std::string id(kID);
  // The three shapes are an array with a list of names, one object a line with names joined by
  // commas and blank lines after it, and an object with the key "Id" whose null Names falls back
  // to Name. The leading slash is stripped in each.
  for (const std::string& out : {"[{\"ID\":\"" + id + "\",\"Names\":[\"/web\",\"alias\"]}]",
                                 "{\"ID\":\"" + id + "\",\"Names\":\"/web,alias\"}\n\n",
                                 "{\"Id\":\"" + id + "\",\"Names\":null,\"Name\":\"web\"}"}) {
    auto entries = ParsePSEntries(out);
    ASSERT_TRUE(entries) << out;
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().ID, id);
    EXPECT_EQ(entries->front().Names.front(), "web") << out;
  }
  // A 12-digit ID is refused rather than carried on, because later checks compare full IDs.
  EXPECT_TRUE(Is(ParsePSEntries("{\"ID\":\"" + id.substr(0, 12) + "\"}").error(), ErrIdentityChanged));
  EXPECT_TRUE(ParsePSEntries("null")->empty());

  // A listing inspects at most a hundred containers a run, each group checked against its IDs.
  std::string ps;
  // Padding to 64 hexadecimal digits makes each counter a valid, distinct ID: 1 becomes 63 zeros
  // and a 1.
  for (int i = 0; i < 150; ++i) ps += fmt::format("{{\"ID\":\"{:064x}\"}}\n", i + 1);
  run.answer = [&](const std::vector<std::string>& a) {
    const auto has = [&](std::string_view w) { return std::find(a.begin(), a.end(), w) != a.end(); };
    if (has("info")) return ok(info());
    if (has("ps")) return ok(ps);
    std::string out = "[";
    // Everything after "--" is a reference, and one element is returned for each. Echoing exactly
    // the IDs asked for matters, as each group's answer is checked against its own request.
    for (auto it = std::find(a.begin(), a.end(), "--") + 1; it != a.end(); ++it) {
      if (out.size() > 1) out += ",";
      out += fmt::format(R"({{"Id":"{}","Created":"2024-05-01T10:00:00Z"}})", *it);
    }
    return ok(out + "]");
  };
  auto all = cli.List(Context::Background());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 150u);
  // 150 containers make groups of 100 and 50.
  EXPECT_EQ(sent("inspect").size(), 2u);
}

TEST_F(fixture, TheProviderPinsVerifiesAndRefuses) {
  auto client = std::make_shared<CLI>(cli);
  ContainerProvider p(client);
  engine("[" + element() + "]");
  auto cred = p.Inspect(Context::Background(), "web");
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->Kind, "nerdctl-container");
  EXPECT_FALSE(p.Validate(*cred));
  // A credential with blank Kind and Key still validates, so these two are checked when present
  // and not required. A wrong value in either is refused, as the next two cases show.
  extres::Credential anyKind = *cred;
  anyKind.Kind.clear();
  anyKind.Key.clear();
  EXPECT_FALSE(p.Validate(anyKind));
  extres::Credential docker = *cred;
  docker.Kind = "container";
  EXPECT_TRUE(Is(p.Validate(docker), ErrIdentityChanged));
  extres::Credential otherKey = *cred;
  otherKey.Key = "nerdctl:elsewhere";
  EXPECT_TRUE(Is(p.Validate(otherKey), ErrIdentityChanged));

  // Present as stopped at burial; started since: reclaimed; removed outside: not found.
  auto [seen, err] = p.Verify(Context::Background(), *cred);
  EXPECT_EQ(seen.Verdict, extres::Verdict::Present) << err.Message();
  EXPECT_FALSE(err) << err.Message();
  engine("[" + element("", R"({"Running":true,"StartedAt":"2024-05-02T00:00:00Z"})") + "]");
  std::tie(seen, err) = p.Verify(Context::Background(), *cred);
  EXPECT_EQ(seen.Verdict, extres::Verdict::Reclaimed);
  EXPECT_TRUE(seen.Active);
  // Purge looks at the container again by itself and keeps a restarted one, even if the caller
  // ignored the verdict from Verify.
  EXPECT_TRUE(Is(p.Purge(Context::Background(), *cred, {}, {}), ErrRestarted));
  EXPECT_TRUE(sent("rm").empty());
  run.answer = [](const std::vector<std::string>& a) {
    if (std::find(a.begin(), a.end(), "info") != a.end()) return ok(info());
    return failed(fmt::format("Error: no such container: {}", kID));
  };
  // An engine that answers "no such container" gives NotFound without an error. Below, a program
  // that cannot be found gives Unavailable with one, since nothing is then known about the
  // container.
  std::tie(seen, err) = p.Verify(Context::Background(), *cred);
  EXPECT_EQ(seen.Verdict, extres::Verdict::NotFound);
  EXPECT_FALSE(err);
  env.Set("PATH", "/nonexistent");
  std::tie(seen, err) = p.Verify(Context::Background(), *cred);
  EXPECT_EQ(seen.Verdict, extres::Verdict::Unavailable);
  EXPECT_TRUE(Is(err, ErrNerdctlUnavailable));

  // A record pinned to the k8s.io namespace is refused by everything, engine or none.
  Identity k8s = recorded();
  k8s.Target->Namespace = "k8s.io";
  k8s.Target->EngineID = "x";
  const extres::Credential kube = EncodeContainerCredential(k8s);
  EXPECT_TRUE(Is(p.Validate(kube), ErrKubernetes));
  // PATH still leads nowhere at this point, so the verdict Identity, not Unavailable, shows that
  // the namespace is refused before the program is looked for.
  std::tie(seen, err) = p.Verify(Context::Background(), kube);
  EXPECT_EQ(seen.Verdict, extres::Verdict::Identity);
  EXPECT_TRUE(Is(p.Resurrect(Context::Background(), kube, {}, {}), ErrKubernetes));

  // The doctor: two records, one without its target.
  extres::DiagnoseRequest request;
  // The same record without its target, as the doctor may meet it in a ledger. PATH is still
  // unusable here, which is why the second check carries the hint to install.
  Identity bare = recorded();
  bare.Target.reset();
  request.Records = {{"item", 1, "nerdctl-container", "", *cred}, {"item", 2, "nerdctl-container", "", EncodeContainerCredential(bare)}};
  auto checks = p.Diagnose(Context::Background(), request);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].Status, "WARN");
  EXPECT_EQ(checks[0].Data.at("count"), "1");
  EXPECT_EQ(checks[1].Status, "INFO");
  EXPECT_NE(checks[1].Detail.find("Install nerdctl (or Rancher Desktop)"), std::string::npos) << checks[1].Detail;
}

TEST_F(fixture, DiscoveryOffersStandaloneContainersOfOneProjectMadeInTheWindow) {
  auto client = std::make_shared<CLI>(cli);
  ContainerProvider p(client);
  const auto el = [](int n, const std::string& created, const std::string& extra) {
    return fmt::format(R"({{"Id":"{:064x}","Created":"{}","Namespace":"default"{}}})", n, created, extra);
  };
  // One reason to be left out per element: 2 belongs to Compose, 3 removes itself, 4 has binds in
  // two projects, 5 has no absolute host path, and 6 was made before the window. Element 1
  // remains; its two mounts differ in letter case and a trailing slash but lead to one project.
  const std::vector<std::string> elements = {
      el(1, "2024-05-01T10:00:00Z", R"(,"Mounts":[{"Type":"bind","Source":"/w/app/src"},{"Type":"bind","Source":"/W/App/"}])"),
      el(2, "2024-05-01T10:00:00Z", R"(,"Labels":{"com.docker.compose.project":"p"},"Mounts":[{"Type":"bind","Source":"/w/app"}])"),
      el(3, "2024-05-01T10:00:00Z", R"(,"HostConfig":{"AutoRemove":true,"Binds":["/w/app:/x"]})"),
      el(4, "2024-05-01T10:00:00Z", R"(,"Mounts":[{"Type":"bind","Source":"/w/app"},{"Type":"bind","Source":"/w/other"}])"),
      el(5, "2024-05-01T10:00:00Z", R"(,"HostConfig":{"Binds":["relative:/x"]})"),
      el(6, "2024-04-01T10:00:00Z", R"(,"Mounts":[{"Type":"bind","Source":"/w/app"}])"),
  };
  run.answer = [&](const std::vector<std::string>& a) {
    const auto has = [&](std::string_view w) { return std::find(a.begin(), a.end(), w) != a.end(); };
    if (has("info")) return ok(info());
    if (has("ps")) {
      std::string out;
      for (int i = 1; i <= 6; ++i) out += fmt::format("{{\"ID\":\"{:064x}\"}}\n", i);
      return ok(out);
    }
    // All six elements are returned whatever IDs were asked for. That holds because six fit into
    // one inspection group; with more than a hundred, the answer would have to follow the request.
    std::string out = "[";
    for (const auto& e : elements) out += (out.size() > 1 ? "," : "") + e;
    return ok(out + "]");
  };
  extres::SessionWindow window;
  window.Started = *jsonio::ParseTime("2024-05-01T00:00:00Z");
  window.Ended = *jsonio::ParseTime("2024-05-02T00:00:00Z");
  std::vector<std::string> asked;
  // Returns the project, whether there is one, and an error. It answers "/w/app" or "/W/App/"
  // depending on the spelling of the path, so discovery has to recognise the two as the same
  // project by itself.
  window.FindProject = [&](const std::string& path) -> std::tuple<std::string, bool, Error> {
    asked.push_back(path);
    if (path.starts_with("/w/app") || path.starts_with("/W/App")) return {path.starts_with("/W") ? "/W/App/" : "/w/app", true, Error()};
    if (path.starts_with("/w/other")) return {"/w/other", true, Error()};
    return {"", false, Error()};
  };
  auto found = p.Discover(Context::Background(), window);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  // The project is reported in one of the spellings the finder gave, with its letter case and
  // trailing slash intact; the folding serves the comparison only.
  EXPECT_EQ(found->front().Project, "/W/App/");
  EXPECT_EQ(found->front().Reason, "bind mount in project");
  EXPECT_EQ(found->front().Cred.Kind, "nerdctl-container");
  EXPECT_EQ(found->front().Lifespan, "");
  // A relative bind source is dropped before the finder is asked, since it could only be resolved
  // against an unrelated working directory.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "relative"), asked.end());

  // A finder that fails ends the discovery.
  window.FindProject = [](const std::string&) -> std::tuple<std::string, bool, Error> {
    return {"", false, Error("git is not installed")};
  };
  EXPECT_FALSE(p.Discover(Context::Background(), window));
}

}  // namespace
}  // namespace yeld::nerdctl
