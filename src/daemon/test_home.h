// A data directory, configuration directory and user home of a test's own, and the lifecycle
// service opened over them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/open.h"
#include "daemon/entry.h"
#include "core/lifecycle/model/service.h"
#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::daemon::testing {

struct TestHome {
  yeld::testing::TempDir tmp;
  std::string data, config, user, work;
  procrun::MapEnv env;

  TestHome() {
    const std::string root = std::filesystem::canonical(tmp.path()).string();
    data = root + "/data";
    config = root + "/config";
    user = root + "/user";
    work = root + "/work";
    for (const auto& d : {config, user, work}) std::filesystem::create_directories(d);
    env = procrun::MapEnv::From(procrun::ProcessEnv());
    env.Set("YELD_HOME", data);
    env.Set("YELD_CONFIG_DIR", config);
    env.Set("YELD_USER_HOME", user);
    env.Set("HOME", user);
    env.Set("XDG_CONFIG_HOME", user + "/.config");
    env.Set("XDG_DATA_HOME", user + "/.local/share");
    env.Set("XDG_RUNTIME_DIR", root);
    env.Set("YELD_LANG", "en");
    // The instance lock files live in the runtime folder: keep them in the test's own.
    SetProcessEnv("XDG_RUNTIME_DIR", root);
  }

  lifecycle::Service Service() const {
    auto s = app::Open(env);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : lifecycle::Service{};
  }

  std::string Path(std::string_view name) const { return data + "/" + std::string(name); }
};

}  // namespace yeld::daemon::testing
