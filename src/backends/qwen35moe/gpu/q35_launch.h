// The launcher body every Qwen kernel shares: no dynamic shared memory, the caller's geometry and
// stream, and the runtime's verdict on the launch read right after it.
#pragma once

#include "gpu/hip.h"

#define Q35_LAUNCH(kernel, ...)                                    \
  hipLaunchKernelGGL(kernel, grid, block, 0, stream, __VA_ARGS__); \
  return hipGetLastError()
