// The flat C entry of the recurrent-layer operation.
#include "kernels/catalog_entry.h"
#include "kernels/recurrent.h"

using namespace parvelin::kernels;

// All arguments pass unchanged to catalog::causal_depthwise_conv1d_silu, which checks channels,
// width and tokens in that order before launching.
extern "C" CatalogStatus kernel_catalog_causal_depthwise_conv1d_silu(
    KernelCatalogHandle catalog, hipStream_t stream, float* out, const float* x,
    const float* weight, float* state, int32_t channels, int32_t width, int32_t tokens) {
  // The validating call runs inside a lambda handed to catalog_entry together with the handle.
  return catalog_entry(catalog, [&] {
    return catalog::causal_depthwise_conv1d_silu(stream, out, x, weight, state, channels, width,
                                                 tokens);
  });
}
