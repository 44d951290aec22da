// Tests of a command run as the command line runs it, over the service a fixture made: the
// command's output and errors are kept, and its environment holds the fixture's home and a
// configuration folder of its own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmdutil/cmdutil.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"

namespace yeld::cli::testing {

// Fixture is a lifecycle fixture with a `base` folder and a `svc` service.
template <typename Fixture>
class CommandTest : public Fixture {
 protected:
  procrun::MapEnv env_;
  StringOutput out_, err_;
  cmdutil::Hooks saved_;

  void SetUp() override {
    Fixture::SetUp();
    env_.Set("YELD_CONFIG_DIR", pathutil::Join({this->base, "config"}));
    env_.Set("YELD_LANG", "en");
    env_.Set("HOME", this->base);
    env_.Set("USERPROFILE", this->base);
    saved_ = cmdutil::hooks();
    cmdutil::hooks().open = [this](const procrun::Env&) -> Result<lifecycle::Service> {
      return this->svc;
    };
    cmdutil::hooks().open_unguarded = cmdutil::hooks().open;
  }
  void TearDown() override {
    cmdutil::hooks() = saved_;
    Fixture::TearDown();
  }

  // Runs `yeld <args...>` with `command` as the root's only command.
  Error RunCommand(std::unique_ptr<Command> command, std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<Command>("yeld");
    root->AddCommand(std::move(command));
    IO io;
    io.out = &out_;
    io.err = &err_;
    io.env = &env_;
    return Execute(*root, args, io, RootOptions{"test"}).err;
  }
};

}  // namespace yeld::cli::testing
