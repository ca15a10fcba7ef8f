// The one header GPU code includes. The ROCm flavour (PARVELIN_GPU_HIP) uses the real HIP
// runtime; the default flavour uses the in-house emulated device, which runs the same kernel
// source on CPU threads. Nothing outside src/gpu knows which one is in use.
#pragma once

#if defined(PARVELIN_GPU_HIP)
#include <hip/hip_bfloat16.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#else
#include "gpu/emu/hip_runtime.h"
#endif
