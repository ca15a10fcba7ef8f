// Checks a native model image must pass before the load sizes a buffer, copies a tensor or hands
// a number to a kernel: hyper-parameters in range, tensors of the expected type and shape, and
// expert-store rows whose parts fit their stride. Each check gives the text of one refusal (the
// caller prefixes "model: ") or nothing. Shared by the GLM-5.2 and DeepSeek-4 loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/common/prefill_route_picks.h"
#include "backends/shared_gpu/step_limits.h"
#include "storage/expert_store.h"
#include "storage/gguf_ctx.h"
#include "storage/gguf_file.h"
#include "storage/mapped_gguf.h"

namespace parvelin::backends {

using Refusal = std::optional<std::string>;

// Returns the refusal of a check from the enclosing function, when there is one.
#define PARVELIN_REFUSE(check)                              \
  do {                                                      \
    if (::parvelin::backends::Refusal refusal_ = (check)) { \
      return refusal_;                                      \
    }                                                       \
  } while (0)

// The hyper-parameters every native family reads alike, as its load holds them.
struct CommonShape {
  uint32_t block_count = 0;
  uint32_t n_embd = 0;
  uint32_t head_count = 0;
  uint32_t expert_count = 0;
  uint32_t expert_used_count = 0;
  uint32_t ctx_len = 0;
  float rms_epsilon = 0.0f;
  float rope_freq_base = 0.0f;
};

template <class Model>
CommonShape common_shape(const Model& m) {
  return {m.block_count,       m.n_embd,  m.head_count,  m.expert_count,
          m.expert_used_count, m.ctx_len, m.rms_epsilon, m.rope_freq_base};
}

// Stored types a tensor may have, and how a refusal names them.
struct TypeRule {
  std::vector<int32_t> types;
  std::string text;

  bool allows(int32_t type) const;
};

inline const TypeRule kQ8Only{{8}, "Q8_0"};
inline const TypeRule kI32Only{{26}, "I32"};
// What the dense matrix-vector kernels take.
inline const TypeRule kProjectionTypes{{0, 1, 8, 12, 13, 14, 30},
                                       "F32, F16, Q8_0, Q4_K, Q5_K, Q6_K or BF16"};
// Every type the host's f32 decoder reads: what a tensor decoded to f32 at load may be stored in.
const TypeRule& f32_decoded_types();

// The largest single width (embedding, rank, head size, feed-forward length) an image may
// declare: products of two such widths still fit the 64-bit sizes the upload computes.
inline constexpr uint64_t kMaxWidth = uint64_t{1} << 20;

// Routed experts per layer: the routing and prefill tables have this many entries.
inline constexpr uint32_t kMaxLayerExperts = kRouteTable;
// Experts per token: the device step's tables have this many entries.
inline constexpr uint32_t kMaxTokenExperts = shared_gpu::kMaxStepExperts;

std::string dims_text(const std::vector<int64_t>& dims);
// The type's name ("Q4_K"), or "type {id}" for ids outside the type table.
std::string type_text(int32_t type);

// "{gate}/{up}/{down}" type names of an expert's three parts ("Q4_K/Q4_K/Q6_K").
std::string part_types_text(int64_t gate, int64_t up, int64_t down);

// "tensor {name} is {type} {dims}; expected {types} {dims}" when the tensor is present with
// another type or shape (trailing dimensions of 1 ignored on both sides); nothing when it
// matches or is absent: the load's own fetch names a missing tensor.
Refusal tensor_mismatch(GgufContext* gguf, const std::string& name, const TypeRule& rule,
                        std::vector<int64_t> expected);

// "{key} is {value}; expected {low} to {high}" when value lies outside [low, high].
Refusal out_of_range(const std::string& key, uint64_t value, uint64_t low, uint64_t high);

// "{key} is {value}; expected a finite value" for NaN or infinity.
Refusal not_finite(const std::string& key, float value);

// "{key} is missing; expected an f32 above 0" (or "is not one f32 value") for a key the load
// reads as 0.0 because it is absent or of another kind, where a value of 0 cannot run.
Refusal unread_f32(GgufContext* gguf, const std::string& key);

// The shortest text that reads back to the same value, in exponent form when that is shorter
// ("1e-40", "3.4028235e+38"): how a value named for what the step derives from it is shown.
std::string shortest_float(float value);

// "{key} is {value}; expected at least {low}" when a (finite) value lies below low.
Refusal below_minimum(const std::string& key, float value, float low);
// "{key} is {value}; expected above {low}" when a (finite) value is not above low.
Refusal not_above(const std::string& key, float value, float low);

// A tensor of one row of n_embd values per token ("token_embd.weight", "output.weight"): rows
// past the vocabulary are never read, so an image may pad it to a round size. As
// tensor_mismatch, with "[{n_embd}, {vocab} or more]" expected; nothing when absent.
Refusal vocab_rows_mismatch(GgufContext* gguf, const std::string& name, const TypeRule& rule,
                            int64_t n_embd, int64_t vocab);

// One more than the largest n of the tensors named "blk.{n}.*" (0 when there are none): the
// number of blocks whose tensors the image holds.
uint32_t blocks_in_image(const GgufFile& file);

// What the expert kernels of a family take from a store row.
struct ExpertRowRule {
  uint32_t experts = 0;  // every row holds exactly this many experts
  uint64_t n_embd = 0;   // gate and up are n_ff rows of n_embd values, down n_embd rows of n_ff
  uint64_t n_ff = 0;
  TypeRule part_types;  // types of gate, up and down the kernels take
};

// The first fault of row `index`: expert count, part types, part byte counts against their
// types and shapes, and the effective stride against the sum of the parts.
Refusal expert_row_mismatch(const ExpertStore& store, uint32_t index, const ExpertRowRule& rule);

// Gate and up parts of every row are read with the first row's types and sizes.
Refusal expert_row_differs(const ExpertStore& store, uint32_t index);

// The image's expert store, or the first fault of its layout: the store reader's own refusal
// (a row's expert region before the end of the row index or past the end of the file), or two
// rows whose expert regions overlap. No expert bytes are read.
Expected<ExpertStore> checked_store(const MappedGguf& image);

}  // namespace parvelin::backends
