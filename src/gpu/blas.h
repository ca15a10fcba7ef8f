// The BLAS half of the GPU seam: hipBLAS and hipBLASLt from ROCm, or the emulated device's
// subset computed on the CPU. Kept apart from hip.h so that kernel sources, which never call a
// BLAS library, compile without the ROCm BLAS headers.
#pragma once

#include "gpu/hip.h"

#if defined(PARVELIN_GPU_HIP) && defined(PARVELIN_GPU_BLAS_DECLARATIONS)
// Only for checking host code where ROCm's BLAS headers are missing (see rocm_blas.h).
#include "gpu/rocm_blas.h"
#elif defined(PARVELIN_GPU_HIP)
#include <hipblas/hipblas.h>
#include <hipblaslt/hipblaslt.h>
#else
#include "gpu/emu/hipblas.h"
#include "gpu/emu/hipblaslt.h"
#endif
