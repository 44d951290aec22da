// The process's local zone, one implementation per platform.
#pragma once

#include <memory>

#include "timeutil/time.h"

namespace yeld {

std::shared_ptr<const Zone> LocalZone();

}  // namespace yeld
