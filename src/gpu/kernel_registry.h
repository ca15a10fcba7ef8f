// Every GPU source names its kernels once, at file scope:
//
//   PARVELIN_REGISTER_KERNEL(kernel_silu_mul);
//   PARVELIN_REGISTER_KERNEL_AS("kernel_mla_attn_flash_heads_batch_4", kernel_mla_flash<4>);
//
// On a ROCm build the compiler already binds each kernel of a code object to its name when the
// program starts, so the macros expand to nothing. The emulated device has no code objects: the
// macros record the same name-to-kernel table, so tests can ask which kernels a program carries.
#pragma once

#if defined(PARVELIN_GPU_HIP)

#define PARVELIN_REGISTER_KERNEL(...) static_assert(true, "")
#define PARVELIN_REGISTER_KERNEL_AS(name, ...) static_assert(true, "")

#else

#include "gpu/emu/kernel_registry.h"

#define PARVELIN_KERNEL_REGISTRY_CONCAT2(a, b) a##b
#define PARVELIN_KERNEL_REGISTRY_CONCAT(a, b) PARVELIN_KERNEL_REGISTRY_CONCAT2(a, b)
#define PARVELIN_REGISTER_KERNEL_AS(name, ...)                                            \
  [[maybe_unused]] static const ::parvelin::emu::KernelRegistration                       \
      PARVELIN_KERNEL_REGISTRY_CONCAT(parvelin_kernel_registration_, __COUNTER__)(name, \
                                                                                (__VA_ARGS__))
#define PARVELIN_REGISTER_KERNEL(...) PARVELIN_REGISTER_KERNEL_AS(#__VA_ARGS__, __VA_ARGS__)

#endif
