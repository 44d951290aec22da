// The names this component's Windows files used for the shared conversions (errors/utf16.h).
#pragma once

#include "errors/utf16.h"

namespace yeld::procrun {

using utf16::Narrow;
using utf16::Widen;

}  // namespace yeld::procrun
