// The long streaming commands, run against a child of this test program in place of the
// client: the bytes go through whole, a failed command gives its status and standard error, a
// failing sink and a deadline end the child at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "docker/volume.h"
#include "procrun/procrun.h"
#include "support/child.h"

// Gives RunStreaming a real child to run by starting this test program again, with the mode as the
// child's argument. The child copies its input back, counts it and fails, or sleeps without
// reading; the parent supplies input from a string and collects output in another. One table of
// cases then checks the bytes, the error text, the wrapped error and the time taken.
YELD_CHILD(stream_child) {
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  std::vector<char> buf(65536);
  std::size_t n = 0, total = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), stdin)) > 0) {
    if (mode == "echo") std::fwrite(buf.data(), 1, n, stdout);
    total += n;
  }
  std::fflush(stdout);
  if (mode == "fail") {
    // The count shows that all the input arrived before the child failed.
    std::fprintf(stderr, "\nbad things after %zu bytes\n", total);
    return 3;
  }
  return 0;
}

namespace yeld::docker {
namespace {

using namespace std::chrono_literals;

class stringSource : public ByteSource {
 public:
  explicit stringSource(std::string s) : s_(std::move(s)) {}
  // Returns 0 once the string is used up, which the runner takes as the end of input.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, s_.size() - at_);
    s_.copy(buf, k, at_);
    at_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

class stringSink : public ByteSink {
 public:
  std::string got;
  bool failing = false;
  Error Write(std::string_view b) override {
    if (failing) return Error("disk full");
    got.append(b);
    return Error();
  }
};

// One run: what the child does, what goes wrong on this side, and what the error must then say and
// wrap.
struct runCase {
  const char* name;
  std::string mode;
  bool failingSink = false;
  Duration deadline{};  // zero: none but the runner's own
  std::vector<std::string> said;  // in the error's text; none means success
  const Error* is = nullptr;
};

TEST(RunStreaming, StreamsWholeAndEndsTheChildOnEveryFailure) {
  auto self = procrun::SelfExecutable();
  ASSERT_TRUE(self) << self.error().Message();
  // 3 MiB is 3145728 bytes, the count the "fail" case expects, and far more than a pipe usually
  // holds, so input and output have to move side by side.
  std::string data(3 << 20, 'a');
  // The letters repeat every 26 bytes, starting a, p, e; a lost 64 KiB block shifts the pattern,
  // since 65536 is not a multiple of 26.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);

  const std::vector<runCase> cases = {
      {"echo", "echo"},
      {"fail", "fail", false, {}, {"exit status 3", "bad things after 3145728 bytes"}, &ErrDockerUnavailable},
      {"sink", "echo", true, {}, {"disk full"}, &ErrDockerUnavailable},
      {"deadline", "sleep", false, 500ms, {"deadline"}, &ErrDeadlineExceeded},
  };
  for (const runCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    CLI cli;
    cli.Executable = *self;
    stringSource in(data);
    stringSink out;
    out.failing = tc.failingSink;
    Context ctx = Context::Background();
    // Does nothing by default, so the call after the run also works for cases with no deadline.
    Context::CancelFunc cancel = [] {};
    if (tc.deadline > Duration::zero()) std::tie(ctx, cancel) = Context::WithTimeout(ctx, tc.deadline);
    const auto started = std::chrono::steady_clock::now();
    Error err = RunStreaming(ctx, cli, {"--yeld-test-child", "stream_child", tc.mode}, &in, &out);
    cancel();
    // Less than the 30 seconds the sleeping child would take, so a runner that waited for it fails
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    if (tc.said.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // Compared as a bool, so a mismatch prints two sizes and not megabytes of text.
      EXPECT_TRUE(out.got == data) << out.got.size() << " of " << data.size() << " bytes";
      continue;
    }
    ASSERT_TRUE(err);
    for (const std::string& part : tc.said) {
      EXPECT_NE(err.Message().find(part), std::string::npos) << err.Message();
    }
    if (tc.is) {
      EXPECT_TRUE(Is(err, *tc.is)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace yeld::docker
