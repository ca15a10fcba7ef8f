// Runs one block of a launch on the calling thread, each GPU thread as a fiber.
#pragma once

#include <string>

#include "gpu/emu/launch.h"

namespace parvelin::emu::detail {

inline constexpr size_t kSharedMemoryLimit = 64 * 1024;
inline constexpr uint32_t kWaveSize = 32;

// Returns false and describes the fault when the block could not run to its end.
bool run_block(const LaunchRequest& request, dim3 block_idx, std::string& fault);

// Whether the calling thread is running a GPU thread right now.
bool inside_kernel();

}  // namespace parvelin::emu::detail
