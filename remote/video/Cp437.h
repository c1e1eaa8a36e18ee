// The console's character set: code page 437, whose one table is shared.
#pragma once

#include "../../common/Cp437.h"

namespace varlo::video {
using varlo::Cp437ToUnicode;
}  // namespace varlo::video
