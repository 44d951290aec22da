#include "hook_support.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <tuple>

#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::e2e {

namespace {

namespace stdfs = std::filesystem;

std::string readOr(const std::string& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec) ? yeld::testing::ReadFileBytes(path) : std::string();
}

std::vector<std::string> messagesAfter(const std::string& before, const std::string& after) {
  std::vector<std::string> out;
  const std::string added = after.starts_with(before) ? after.substr(before.size()) : after;
  for (size_t start = 0; start < added.size();) {
    const size_t nl = added.find('\n', start);
    const std::string line = added.substr(start, nl - start);
    out.push_back(line.substr(line.find(' ') + 1));
    start = nl == std::string::npos ? added.size() : nl + 1;
  }
  return out;
}

}  // namespace

HookRan Hook(const Home& h, const std::vector<std::string>& args, const std::string& payload,
             const std::vector<std::string>& extra_env) {
  // The program may leave its input unread (switched off): writing it must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string log = h.data() + "/hook.log", audit = h.data() + "/hook-audit.log";
  const std::string log_before = readOr(log), audit_before = readOr(audit);
  procrun::Command cmd;
  cmd.path = YELD_BINARY;
  cmd.args = args;
  cmd.env = h.Environment();
  for (const auto& e : extra_env) cmd.env.push_back(e);
  cmd.dir = h.work();
  cmd.input = payload;
  cmd.timeout = std::chrono::seconds(60);
  procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
  return HookRan{o.exit_code, o.out, o.err, messagesAfter(log_before, readOr(log)),
                 messagesAfter(audit_before, readOr(audit))};
}

void ExpectHooks(const Home& h, const std::vector<HookCase>& cases) {
  for (const HookCase& c : cases) {
    std::vector<std::string> args = {"hook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HookRan r = Hook(h, args, c.payload, c.env);
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    for (const auto& [name, got, want] : {std::tuple{"hook.log", &r.log, &c.log}, std::tuple{"hook-audit.log", &r.audit, &c.audit}}) {
      ASSERT_EQ(got->size(), want->size()) << c.what << ": " << name << ": " << ::testing::PrintToString(*got);
      for (size_t i = 0; i < want->size(); ++i) {
        EXPECT_TRUE(std::regex_match((*got)[i], std::regex((*want)[i]))) << c.what << ": " << name << ":\n" << (*got)[i];
      }
    }
  }
}

std::string Q(const std::string& text) { return nlohmann::json(text).dump(); }

std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace yeld::e2e
