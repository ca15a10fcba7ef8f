// Whether the build drives a real GPU through its driver or the emulated device. Host checks that
// look for the driver (its device nodes) ask this; no kernel may.
#pragma once

namespace parvelin::gpu {

#if defined(PARVELIN_GPU_HIP)
inline constexpr bool kEmulatedDevice = false;
#else
inline constexpr bool kEmulatedDevice = true;
#endif

}  // namespace parvelin::gpu
