/*
 * Checks the line printed for four outcomes of a burial, using one path with control characters so
 * that escaping is tested in each text. The expected strings pin the English wording and spacing.
 */
#include "cli/bury/bury.h"

#include <gtest/gtest.h>

#include "cli/cmdutil/cmdutil.h"

namespace yeld::cli::bury {
namespace {

TEST(SuccessLineTest, EachOutcomeShowsItsNamesEscaped) {
  const std::string odd = "/w/\x1b[2K\rb";
  const std::string shown = "/w/\\x1b[2K\\rb";
  ledger::Burial burial;
  burial.ID = 5;
  burial.Path = odd;
  // 2048 bytes are two units of 1024, hence "2.0 KiB" below.
  burial.Size = 2048;
  burial.PurgeAt = Time(std::chrono::seconds(1796140800));
  // Rendered by the same helper as the code under test, since local time differs between machines.
  const std::string purge = cmdutil::LocalMinute(burial.PurgeAt);

  lifecycle::GraveResult buried;
  buried.Ref = odd;
  buried.Action = "buried";
  buried.Burial = burial;
  lifecycle::GraveResult recycled;
  recycled.Ref = odd;
  recycled.Action = "recycled";
  // Copied from buried to keep its Burial, without which the "resurrected" text is not chosen.
  lifecycle::GraveResult recovered = buried;
  recovered.Action = "resurrected";
  recovered.Path = odd;
  // Has no Burial, so it reaches the fallback with the padded label.
  lifecycle::GraveResult pending;
  pending.Ref = odd;
  pending.Action = "recovery pending";

  const i18n::Localizer en = i18n::NewLocalizer(i18n::English);
  EXPECT_EQ(SuccessLine(buried, en),
            "#5 buried   " + shown + "  (2.0 KiB, restorable until " + purge + ")");
  EXPECT_EQ(SuccessLine(recycled, en),
            en.Label("recycled") + "  " + shown +
                "  (sent to the system Recycle Bin; restore from the Recycle Bin)");
  EXPECT_EQ(SuccessLine(recovered, en), "#5 resurrected  " + shown + " (recovered)");
  EXPECT_EQ(SuccessLine(pending, en),
            cmdutil::ActionLabel(en, "recovery pending", 8) + " " + shown);
}

}  // namespace
}  // namespace yeld::cli::bury
