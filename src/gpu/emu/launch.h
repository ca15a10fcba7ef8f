// Kernel launches on the emulated device. hipLaunchKernelGGL converts the arguments to the
// kernel's parameter types once, at the launch, and hands the grid to the runtime, which runs
// it before returning (synchronous execution in stream order is a valid schedule).
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gpu/emu/types.h"

namespace parvelin::emu::detail {

struct LaunchRequest {
  const char* kernel_text;  // the kernel as written at the launch
  dim3 grid;
  dim3 block;
  size_t dynamic_shared_bytes;
  hipStream_t stream;
  void (*run_thread)(const void* frame);  // runs the kernel body for the current GPU thread
  const void* frame;
};

void submit_launch(const LaunchRequest& request);

template <class Frame>
void run_frame(const void* frame) {
  const auto* f = static_cast<const Frame*>(frame);
  std::apply(f->kernel, f->arguments);
}

template <class... Params, class... Args>
void launch_kernel(const char* kernel_text, void (*kernel)(Params...), dim3 grid, dim3 block,
                   size_t dynamic_shared_bytes, hipStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count does not match");
  struct Frame {
    void (*kernel)(Params...);
    std::tuple<std::decay_t<Params>...> arguments;
  };
  const Frame frame{kernel, std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)};
  submit_launch(LaunchRequest{kernel_text, grid, block, dynamic_shared_bytes, stream,
                              &run_frame<Frame>, &frame});
}

}  // namespace parvelin::emu::detail

#define hipLaunchKernelGGL(kernel_name, grid, block, dynamic_shared_bytes, stream, ...) \
  ::parvelin::emu::detail::launch_kernel(#kernel_name, kernel_name, grid, block,        \
                                         static_cast<size_t>(dynamic_shared_bytes),     \
                                         stream __VA_OPT__(, ) __VA_ARGS__)
