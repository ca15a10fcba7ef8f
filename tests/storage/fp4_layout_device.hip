// Compiled by the device-code check only: proves that the shared 4-bit layout and half
// conversion headers are valid device code, as the GPU kernels include them.
#include "gpu/hip.h"
#include "storage/fp4_layout.h"

__global__ void fp4_layout_device_check(const uint8_t* weights, float* out) {
  const uint32_t i = threadIdx.x;
  const uint64_t at = parvelin::fp4::tile16_block_offset(blockIdx.x, 0, 1, 18);
  out[i] = parvelin::fp4::rocmfp4_value(weights + at, i) +
           parvelin::fp4::rocmfp4_fast_value(weights + at, i) +
           parvelin::fp4::mxfp4_value(weights + at, i) + parvelin::half_to_float(weights[i]) +
           parvelin::bf16_to_float(weights[i]);
}
