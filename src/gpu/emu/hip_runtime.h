// The emulated device's HIP subset: runtime calls, kernel language, launches and 16-bit
// floating-point types, under the names and values HIP programs use.
#pragma once

#include <math.h>

#include "gpu/emu/half.h"
#include "gpu/emu/kernel_language.h"
#include "gpu/emu/launch.h"
#include "gpu/emu/runtime_api.h"
#include "gpu/emu/types.h"
#include "gpu/emu/version.h"
