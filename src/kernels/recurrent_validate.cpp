// Argument checks of the recurrent-layer operation, in their fixed order.
#include "kernels/recurrent.h"

namespace parvelin::kernels::catalog {

// The width is reported with the token-count message, as callers have always seen it.
KernelResult causal_depthwise_conv1d_silu(hipStream_t stream, float* out, const float* x,
                                          const float* weight, float* state, int32_t channels,
                                          int32_t width, int32_t tokens) {
  if (channels <= 0) return input_error("kernel dimension must be positive");
  if (width <= 0) return input_error("token count must be positive");
  if (tokens <= 0) return input_error("token count must be positive");
  return launch_kernel_causal_depthwise_conv1d_silu(stream, out, x, weight, state, channels, width,
                                                    tokens);
}

}  // namespace parvelin::kernels::catalog
