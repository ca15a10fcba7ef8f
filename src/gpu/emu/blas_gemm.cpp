// Packs op(A) by rows and op(B) by columns into f32 so that every output element is one
// contiguous dot product, then spreads the output columns over the emulator's worker threads.
#include "gpu/emu/blas_gemm.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gpu/emu/half.h"
#include "gpu/emu/internal.h"
#include "gpu/emu/worker_pool.h"

namespace parvelin::emu::detail {
namespace {

// Reads element `index` as f32. Any type other than the two 16-bit ones is taken as f32, so only
// types that the gemm type checks accept may reach it.
float element(const void* data, hipDataType type, int64_t index) {
  switch (type) {
    case HIP_R_16F:
      return float16::half_bits_to_float(static_cast<const uint16_t*>(data)[index]);
    case HIP_R_16BF:
      return float16::bf16_bits_to_float(static_cast<const uint16_t*>(data)[index]);
    default:
      return static_cast<const float*>(data)[index];
  }
}

// Row r of op(X) as `length` contiguous floats: op(X)[r][p] for p in [begin, begin + length).
void pack_row(const GemmOperand& x, int64_t r, int64_t begin, int64_t length, float* out) {
  for (int64_t p = 0; p < length; ++p) {
    const int64_t q = begin + p;
    // Column-major: untransposed, op(X)[r][q] is X[r][q] at r + q*ld; transposed, it is X[q][r] at
    // q + r*ld. With ld 5, r 1 and q 2, the index is 11, or 7 when transposed.
    const int64_t index = x.transposed ? q + r * x.ld : r + q * x.ld;
    out[p] = element(x.data, x.type, index);
  }
}

// Eight running sums, then the tail, then the lanes. For length 19, elements 0 to 15 feed the
// lanes and 16 to 18 go into the sum first, so rounding differs from a left-to-right sum.
float dot(const float* x, const float* y, int64_t length) {
  constexpr int kLanes = 8;
  float lanes[kLanes] = {};
  int64_t p = 0;
  for (; p + kLanes <= length; p += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] += x[p + l] * y[p + l];
  }
  float sum = 0.0f;
  for (; p < length; ++p) sum += x[p] * y[p];
  for (float lane : lanes) sum += lane;
  return sum;
}

constexpr int64_t kColumnsPerBlock = 16;

}  // namespace

bool gemm_input_type(hipDataType type) {
  return type == HIP_R_32F || type == HIP_R_16F || type == HIP_R_16BF;
}

bool gemm_output_type(hipDataType type) {
  return type == HIP_R_32F || type == HIP_R_16F || type == HIP_R_16BF;
}

void gemm_product(const GemmOperand& a, const GemmOperand& b, int64_t m, int64_t n, int64_t k_begin,
                  int64_t k_end, float* product) {
  const int64_t k = k_end - k_begin;
  if (m <= 0 || n <= 0) return;
  // An empty K range still fills P, with zeros.
  if (k <= 0) {
    std::fill(product, product + m * n, 0.0f);
    return;
  }
  std::vector<float> rows_a(static_cast<size_t>(m * k));
  for (int64_t i = 0; i < m; ++i) pack_row(a, i, k_begin, k, rows_a.data() + i * k);
  // Column j of op(B) is row j of op(B)^T.
  GemmOperand b_columns = b;
  b_columns.transposed = !b.transposed;
  // Rounded up: n 40 gives 3 blocks, covering columns 0 to 15, 16 to 31 and 32 to 39. Blocks write
  // disjoint columns of P and only read the packed A; each block packs its own column of B.
  const uint64_t blocks = static_cast<uint64_t>((n + kColumnsPerBlock - 1) / kColumnsPerBlock);
  GridJob job(blocks, [&](uint64_t block, std::string&) {
    std::vector<float> column(static_cast<size_t>(k));
    const int64_t first = static_cast<int64_t>(block) * kColumnsPerBlock;
    const int64_t last = std::min(n, first + kColumnsPerBlock);
    for (int64_t j = first; j < last; ++j) {
      pack_row(b_columns, j, k_begin, k, column.data());
      for (int64_t i = 0; i < m; ++i)
        product[i + j * m] = dot(rows_a.data() + i * k, column.data(), k);
    }
    return true;
  });
  run_with_helpers(job, blocks);
}

void gemm_store(const float* product, int64_t m, int64_t n, float alpha, float beta, void* c,
                hipDataType c_type, int64_t ldc) {
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t i = 0; i < m; ++i) {
      const int64_t index = i + j * ldc;
      float value = alpha * product[i + j * m];
      // C is not read when beta is zero, so an unset or NaN C cannot reach the output.
      if (beta != 0.0f) value += beta * element(c, c_type, index);
      switch (c_type) {
        case HIP_R_16F:
          static_cast<uint16_t*>(c)[index] = float16::float_to_half_bits(value);
          break;
        case HIP_R_16BF:
          static_cast<uint16_t*>(c)[index] = float16::float_to_bf16_bits(value);
          break;
        default:
          static_cast<float*>(c)[index] = value;
      }
    }
  }
}

// Locks the stream's order until destruction, so BLAS calls holding a turn on one stream run one
// at a time; an unresolved stream locks nothing.
StreamTurn::StreamTurn(hipStream_t stream) : stream_(resolve_stream(stream)) {
  if (stream_ != nullptr) stream_->order.lock();
}

StreamTurn::~StreamTurn() {
  if (stream_ != nullptr) stream_->order.unlock();
}

}  // namespace parvelin::emu::detail
