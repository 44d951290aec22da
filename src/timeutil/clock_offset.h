// The offset the system's clock reads ahead of the machine's time: zero unless set, readable and
// settable from any thread. Only a program's test clock (app/clock.h) sets it, so that tests of
// the built programs move time on instead of waiting for it; logic never does.
#pragma once

#include "timeutil/time.h"

namespace yeld {

void SetSystemClockOffset(Duration offset);
Duration SystemClockOffset();

}  // namespace yeld
