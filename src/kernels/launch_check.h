// Helpers shared by the launchers: grid sizes and the check of a launch's own result.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

inline constexpr int kWaveSize = 32;

// ceil(count / per_block); counts come from validated positive int32 values.
inline uint32_t blocks_for(int64_t count, int64_t per_block) {
  return static_cast<uint32_t>((count + per_block - 1) / per_block);
}

// Reads the result of the launch just submitted on this thread. A refused launch (bad geometry,
// too much shared memory) becomes a HIP error naming the kernel, so the caller never computes
// with stale output after a status of 0.
KernelResult check_launch(const char* kernel_name);

}  // namespace parvelin::kernels
