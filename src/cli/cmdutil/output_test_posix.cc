// What reporting reads: the language comes from the configuration once per report, not once per
// item.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cmdutil/cmdutil.h"
#include "support/file_opens.h"
#include "support/temp_dir.h"

namespace yeld::cli::cmdutil {
namespace {

std::string Line(const lifecycle::GraveResult& r, const i18n::Localizer&) { return r.Ref; }

TEST(ReportPosixTest, OneReportReadsTheConfigurationOnce) {
  yeld::testing::TempDir tmp;
  const std::filesystem::path config = tmp / "config" / "config.toml";
  std::filesystem::create_directories(config.parent_path());
  yeld::testing::WriteFileBytes(config, "[ui]\nlanguage = \"en\"\n");
  procrun::MapEnv env{{"YELD_CONFIG_DIR", config.parent_path().string()}};
  StringOutput out, err;
  IO io;
  io.out = &out;
  io.err = &err;
  io.env = &env;

  std::vector<lifecycle::GraveResult> results(3);
  for (size_t i = 0; i < results.size(); ++i) results[i].Ref = "/w/f" + std::to_string(i);
  using ReportFn = Error (*)(const std::vector<lifecycle::GraveResult>&, bool, const IO&,
                             const GraveFormat&);
  for (ReportFn report : {ReportBury, ReportGraves}) {
    yeld::testing::FileOpens opens(config.string());
    out.clear();
    EXPECT_FALSE(report(results, false, io, Line));
    EXPECT_EQ(out.str(), "/w/f0\n/w/f1\n/w/f2\n");
    EXPECT_EQ(opens.Count(), 1);
  }
}

}  // namespace
}  // namespace yeld::cli::cmdutil
