// The one product behind the emulated hipBLAS and hipBLASLt calls: column-major operands of any
// supported element type, transposed or not, accumulated in f32.
#pragma once

#include <cstdint>

#include "gpu/emu/hipblas.h"
#include "gpu/emu/internal.h"

namespace parvelin::emu::detail {

// Entry guard of every BLAS call: an injected failure returns its status before anything happens.
#define PARVELIN_BLAS_ENTRY(name)                                               \
  do {                                                                          \
    if (auto injected = ::parvelin::emu::detail::take_injected_failure(name)) { \
      return static_cast<hipblasStatus_t>(*injected);                           \
    }                                                                           \
  } while (false)

struct GemmOperand {
  const void* data = nullptr;
  hipDataType type = HIP_R_32F;
  int64_t ld = 0;
  bool transposed = false;
};

bool gemm_input_type(hipDataType type);
bool gemm_output_type(hipDataType type);

// P[i + j*m] = sum over p in [k_begin, k_end) of op(A)[i][p] * op(B)[p][j], P packed m x n f32.
void gemm_product(const GemmOperand& a, const GemmOperand& b, int64_t m, int64_t n, int64_t k_begin,
                  int64_t k_end, float* product);

// C[i + j*ldc] = alpha * P[i + j*m] + beta * C[i + j*ldc] (C not read when beta is 0).
void gemm_store(const float* product, int64_t m, int64_t n, float alpha, float beta, void* c,
                hipDataType c_type, int64_t ldc);

// Holds the stream's order while BLAS work of that stream runs; false for a dead stream.
class StreamTurn {
 public:
  explicit StreamTurn(hipStream_t stream);
  ~StreamTurn();
  StreamTurn(const StreamTurn&) = delete;
  StreamTurn& operator=(const StreamTurn&) = delete;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  ::ihipStream_t* stream_;
};

}  // namespace parvelin::emu::detail
