// Tests only: a data directory, a configuration folder and a work folder, with the back end over
// them and its page bindings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/lifecycle/testing/graves_test_support.h"
#include "gui/api.h"
#include "gui/bind.h"
#include "registration/engine.h"
#include "support/temp_dir.h"

namespace yeld::gui::testing {

namespace stdfs = std::filesystem;
using lifecycle::testing::Native;

// 2026-12-25T10:00:00Z.
constexpr int64_t kFixedUnix = 1798192800;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = (tmp / "data").string();
    config = (tmp / "config").string();
    work = (tmp / "work").string();
    for (const auto& d : {data, config, work}) stdfs::create_directories(d);
    clock = FromUnix(kFixedUnix);
    lifecycle::Service svc = lifecycle::testing::MakeService(data, *native);
    svc.Guard.System = {data, config};
    svc.Now = [this] { return clock; };
    auto engine = std::make_shared<registration::Engine>(registration::Engine::For(svc));
    Dependencies deps{engine, &engine->Svc, config, "/opt/yeld", "/opt/yeldd",
                      [this] { return clock; }};
    auto made = API::New(std::move(deps));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    api = std::move(*made);
    bindings = std::make_unique<Bindings>(*api);
  }

  std::string File(const std::string& name, const std::string& text = "x") {
    const stdfs::path p = stdfs::path(work) / name;
    stdfs::create_directories(p.parent_path());
    yeld::testing::WriteFileBytes(p, text);
    return p.string();
  }
  // The call as the page makes it; the reply's JSON, or "error: " and the rejection's text.
  std::string Call(const std::string& method, const std::string& args) {
    auto r = bindings->Call("API", method, args);
    return r ? *r : "error: " + r.error().Message();
  }
  void WriteConfig(const std::string& text) {
    yeld::testing::WriteFileBytes(stdfs::path(config) / "config.toml", text);
  }

  yeld::testing::TempDir tmp;
  std::unique_ptr<fs::FS> native = lifecycle::testing::NativeFS();
  std::string data, config, work;
  Time clock;
  std::unique_ptr<API> api;
  std::unique_ptr<Bindings> bindings;
};

}  // namespace yeld::gui::testing
