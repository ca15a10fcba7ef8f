// A kernel that reads tile16 ROCmFP4_FAST weights through the shared layout header, as the
// expert kernels do: one block of 32 threads per matrix row, one value per thread and column.
#include "gpu/hip.h"
#include "storage/fp4_layout.h"
#include "tile16_decode_kernel.h"

namespace {

__global__ void kernel_decode_tile16_fast(const uint8_t* tiled, float* out,
                                          uint32_t blocks_per_row) {
  const uint32_t row = blockIdx.x;
  const uint32_t i = threadIdx.x;
  for (uint32_t b = 0; b < blocks_per_row; ++b) {
    const uint64_t at = parvelin::fp4::tile16_block_offset(row, b, blocks_per_row,
                                                           parvelin::fp4::kRocmFp4FastBlockBytes);
    out[(static_cast<uint64_t>(row) * blocks_per_row + b) * 32 + i] =
        parvelin::fp4::rocmfp4_fast_value(tiled + at, i);
  }
}

}  // namespace

void launch_decode_tile16_fast(const uint8_t* tiled, float* out, uint32_t rows,
                               uint32_t blocks_per_row, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_decode_tile16_fast, dim3(rows), dim3(32), 0, stream, tiled, out,
                     blocks_per_row);
}
