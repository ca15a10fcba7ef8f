/*
 * Validates pieces of a native model image before load, and each check returns either one refusal
 * text or nullopt. The tensor checks read a tensor's stored type and dims through the GgufContext
 * handle and trim trailing 1s from the dims. They then compare the result against a TypeRule and
 * an expected shape, and last test that each row splits into whole blocks of its type. The
 * expert-store checks compare each store row against an ExpertRowRule and against row 0.
 * checked_store parses the store and sorts its rows by data offset to find overlapping expert
 * regions.
 */
#include "backends/common/image_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "common/format.h"
#include "storage/decode.h"
#include "storage/ggml_type.h"

namespace parvelin::backends {
namespace {

using std::to_string;

// Drops trailing 1s but always keeps at least one dimension: [2048, 1, 1] becomes [2048], and [1]
// stays [1].
void trim_trailing_ones(std::vector<int64_t>& dims) {
  while (dims.size() > 1 && dims.back() == 1) dims.pop_back();
}

// Reads each stored dimension in order, then trims trailing 1s so shapes compare without them.
std::vector<int64_t> stored_dims(GgufContext* gguf, int64_t t) {
  std::vector<int64_t> dims;
  const uint32_t n = gguf_ctx_tensor_n_dims(gguf, t);
  for (uint32_t d = 0; d < n; ++d) dims.push_back(gguf_ctx_tensor_dim(gguf, t, d));
  trim_trailing_ones(dims);
  return dims;
}

// Bytes of n values of a type id; none for ids outside the table or n not in whole blocks.
std::optional<uint64_t> packed_bytes(uint32_t type, uint64_t n) {
  const std::optional<GgmlType> t = ggml_type_from_id(type);
  if (!t) return std::nullopt;
  return ggml_packed_byte_len(*t, n);
}

// "; rows of {n} values are not whole {type} blocks of {block}" when the tensor's rows cannot be
// read block by block, as every kernel and the decoder read them; nothing otherwise.
Refusal split_blocks(int32_t type, const std::vector<int64_t>& dims) {
  const std::optional<GgmlType> t = ggml_type_from_id(static_cast<uint32_t>(type));
  // An unknown type id, empty dims or a non-positive first dimension gives no refusal from this
  // check.
  if (!t || dims.empty() || dims[0] < 1) return std::nullopt;
  const uint64_t block = ggml_block_elements(*t);
  // Only the first dimension, the row length, must be whole blocks. With a block of 32, a row of
  // 4096 values (128 blocks) passes and a row of 4100 is refused.
  if (static_cast<uint64_t>(dims[0]) % block == 0) return std::nullopt;
  return "; rows of " + to_string(dims[0]) + " values are not whole " + type_text(type) +
         " blocks of " + to_string(block);
}

// Half-open text: begin is inside the region, end is not.
std::string region_text(uint64_t begin, uint64_t end) {
  return "[" + to_string(begin) + ".." + to_string(end) + ")";
}

}  // namespace

// Linear search over the rule's ids; a duplicate id in the list changes nothing.
bool TypeRule::allows(int32_t type) const {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Built once, on the first call, as a function-local static. It scans every id from 0 to 255,
// keeps the ids the decoder reads, and joins their names in id order.
const TypeRule& f32_decoded_types() {
  static const TypeRule rule = [] {
    TypeRule r;
    std::vector<std::string> names;
    for (uint32_t id = 0; id <= 255; ++id) {
      const std::optional<GgmlType> t = ggml_type_from_id(id);
      if (!t || !is_decodable(*t)) continue;
      r.types.push_back(static_cast<int32_t>(id));
      names.emplace_back(ggml_type_name(*t));
    }
    for (size_t i = 0; i < names.size(); ++i) {
      // Comma-separated, with " or " before the last name: three names give "A, B or C", and a
      // single name stands alone.
      if (i != 0) r.text += i + 1 == names.size() ? " or " : ", ";
      r.text += names[i];
    }
    return r;
  }();
  return rule;
}

std::string dims_text(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i != 0) s += ", ";
    s += to_string(dims[i]);
  }
  return s + "]";
}

std::string type_text(int32_t type) {
  return ggml_type_name(static_cast<GgmlType>(static_cast<uint32_t>(type)));
}

std::string part_types_text(int64_t gate, int64_t up, int64_t down) {
  return type_text(static_cast<int32_t>(gate)) + "/" + type_text(static_cast<int32_t>(up)) + "/" +
         type_text(static_cast<int32_t>(down));
}

// expected is taken by value so it can be trimmed here, and the trimmed form is what the refusal
// shows.
Refusal tensor_mismatch(GgufContext* gguf, const std::string& name, const TypeRule& rule,
                        std::vector<int64_t> expected) {
  const int64_t t = gguf_ctx_find_tensor(gguf, name.c_str());
  // An absent tensor gives no refusal.
  if (t < 0) return std::nullopt;
  const int32_t type = gguf_ctx_tensor_type(gguf, t);
  trim_trailing_ones(expected);
  const std::vector<int64_t> dims = stored_dims(gguf, t);
  const std::string stored = "tensor " + name + " is " + type_text(type) + " " + dims_text(dims);
  // Both sides are trimmed, so an expected [2048] matches a stored [2048, 1]. A type or shape
  // mismatch is reported before the block split is checked.
  if (!rule.allows(type) || dims != expected) {
    return stored + "; expected " + rule.text + " " + dims_text(expected);
  }
  // The block split is checked only once type and shape match.
  if (Refusal split = split_blocks(type, dims)) return stored + *split;
  return std::nullopt;
}

Refusal vocab_rows_mismatch(GgufContext* gguf, const std::string& name, const TypeRule& rule,
                            int64_t n_embd, int64_t vocab) {
  const int64_t t = gguf_ctx_find_tensor(gguf, name.c_str());
  if (t < 0) return std::nullopt;
  const int32_t type = gguf_ctx_tensor_type(gguf, t);
  const std::vector<int64_t> dims = stored_dims(gguf, t);
  // A 1-D tensor counts as one row and a 2-D tensor as dims[1] rows. Any other rank gets -1, which
  // is below any vocab of 0 or more and so is always refused.
  const int64_t rows = dims.size() == 1 ? 1 : dims.size() == 2 ? dims[1] : -1;
  const std::string stored = "tensor " + name + " is " + type_text(type) + " " + dims_text(dims);
  // The row count may exceed vocab to allow padding, but the row length must equal n_embd exactly.
  // For example, with vocab 151,552, a tensor of 151,680 rows passes.
  if (!rule.allows(type) || dims[0] != n_embd || rows < vocab) {
    return stored + "; expected " + rule.text + " [" + to_string(n_embd) + ", " +
           to_string(vocab) + " or more]";
  }
  if (Refusal split = split_blocks(type, dims)) return stored + *split;
  return std::nullopt;
}

// Both bounds are inclusive: a value equal to low or to high passes.
Refusal out_of_range(const std::string& key, uint64_t value, uint64_t low, uint64_t high) {
  if (value >= low && value <= high) return std::nullopt;
  return key + " is " + to_string(value) + "; expected " + to_string(low) + " to " +
         to_string(high);
}

Refusal not_finite(const std::string& key, float value) {
  if (std::isfinite(value)) return std::nullopt;
  return key + " is " + to_string(value) + "; expected a finite value";
}

Refusal unread_f32(GgufContext* gguf, const std::string& key) {
  // The value is scoped to the if statement and only its success matters. On failure, has_key
  // tells a missing key apart from a key stored in another kind.
  if (float value = 0.0f; gguf_ctx_try_get_f32(gguf, key.c_str(), &value)) return std::nullopt;
  return key + (gguf_ctx_has_key(gguf, key.c_str()) ? " is not one f32 value" : " is missing") +
         "; expected an f32 above 0";
}

std::string shortest_float(float value) {
  char buf[64];
  // to_chars with no format argument writes the shortest text that reads back to the same float.
  // 64 chars is well above the longest such text.
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

Refusal below_minimum(const std::string& key, float value, float low) {
  // NaN compares false against low, so it is not refused here; not_finite covers it.
  if (!(value < low)) return std::nullopt;
  return key + " is " + display_float(value) + "; expected at least " + display_float(low);
}

Refusal not_above(const std::string& key, float value, float low) {
  // NaN fails value > low and is refused, unlike in below_minimum.
  if (value > low) return std::nullopt;
  return key + " is " + display_float(value) + "; expected above " + display_float(low);
}

// Counts blocks from tensor names of the form "blk.{n}.": "blk.61.ffn_up.weight" gives n = 61 and
// a result of at least 62. A name is skipped when its digits are missing, do not fit in 32 bits,
// or are not followed by a '.' (as in "blk.7" or "blk.x.y").
uint32_t blocks_in_image(const GgufFile& file) {
  constexpr std::string_view kPrefix = "blk.";
  uint64_t blocks = 0;
  for (const TensorInfo& t : file.tensors) {
    const std::string_view name = t.name;
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    uint32_t n = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, n);
    if (error != std::errc{} || end == first || end == last || *end != '.') continue;
    blocks = std::max<uint64_t>(blocks, uint64_t{n} + 1);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
}

Refusal expert_row_mismatch(const ExpertStore& store, uint32_t index, const ExpertRowRule& rule) {
  const SlabRow& row = store.rows[index];
  const std::string at = "expert store row " + to_string(index) + " ";
  // Checks run in order (expert count, then each part's type and byte count, then the stride), and
  // only the first fault is returned.
  if (row.n_experts != rule.experts) {
    return at + "holds " + to_string(row.n_experts) + " experts; expected " +
           to_string(rule.experts) + " (expert_count)";
  }
  struct Part {
    const char* name;
    uint32_t type;
    uint64_t bytes;
  };
  // In a row, aux_24, aux_32 and aux_40 hold the byte counts of the gate, up and down parts.
  const Part parts[] = {{"gate", row.gate_type, row.aux_24},
                        {"up", row.up_type, row.aux_32},
                        {"down", row.down_type, row.aux_40}};
  // Each of the three parts holds n_embd × n_ff values, whichever way its rows run.
  const uint64_t values = rule.n_embd * rule.n_ff;
  uint64_t sum = 0;
  for (const Part& p : parts) {
    if (!rule.part_types.allows(static_cast<int32_t>(p.type))) {
      return at + p.name + " part is " + type_text(static_cast<int32_t>(p.type)) + "; expected " +
             rule.part_types.text;
    }
    // No value means n_embd × n_ff is not whole blocks of the part's type, and the refusal then
    // says "whole blocks" in place of a byte count.
    const std::optional<uint64_t> want = packed_bytes(p.type, values);
    if (!want || p.bytes != *want) {
      return at + p.name + " part holds " + to_string(p.bytes) + " bytes; expected " +
             (want ? to_string(*want) : std::string("whole blocks")) + " for " +
             to_string(rule.n_ff) + " x " + to_string(rule.n_embd) + " " +
             type_text(static_cast<int32_t>(p.type)) + " values";
    }
    sum += p.bytes;  // three parts of at most 2^40 values each: no overflow
  }
  // Each expert's slot in the row must hold all three parts, so the stride may be larger than
  // their sum but never smaller.
  const uint64_t stride = store.effective_stride(row);
  if (stride < sum) {
    return at + "stride " + to_string(stride) + " is below the " + to_string(sum) +
           " bytes of its gate, up and down parts";
  }
  return std::nullopt;
}

// Only the gate and up types and byte counts are compared with row 0; the down part may differ
// between rows. Row 0 compared with itself always passes.
Refusal expert_row_differs(const ExpertStore& store, uint32_t index) {
  const SlabRow& first = store.rows.front();
  const SlabRow& row = store.rows[index];
  if (row.gate_type == first.gate_type && row.up_type == first.up_type &&
      row.aux_24 == first.aux_24 && row.aux_32 == first.aux_32) {
    return std::nullopt;
  }
  return "expert store row " + to_string(index) + " gate/up parts are " +
         type_text(static_cast<int32_t>(row.gate_type)) + "/" +
         type_text(static_cast<int32_t>(row.up_type)) + " of " + to_string(row.aux_24) + "/" +
         to_string(row.aux_32) + " bytes; expected row 0's " +
         type_text(static_cast<int32_t>(first.gate_type)) + "/" +
         type_text(static_cast<int32_t>(first.up_type)) + " of " + to_string(first.aux_24) + "/" +
         to_string(first.aux_32);
}

Expected<ExpertStore> checked_store(const MappedGguf& image) {
  auto store = ExpertStore::parse(image.bytes());
  // A parse failure is returned as the reader's own refusal.
  if (!store) return store;
  // The reader keeps every region inside the file, so no end below overflows.
  const std::vector<SlabRow>& rows = store->rows;
  // Each row's region starts at data_offset and spans n_experts strides.
  const auto end_of = [&](uint32_t r) {
    return rows[r].data_offset + rows[r].n_experts * store->effective_stride(rows[r]);
  };
  std::vector<uint32_t> by_offset(rows.size());
  for (uint32_t r = 0; r < rows.size(); ++r) by_offset[r] = r;
  // Rows are swept by start offset, with each row index kept so the refusal names the original
  // rows.
  std::sort(by_offset.begin(), by_offset.end(),
            [&](uint32_t a, uint32_t b) { return rows[a].data_offset < rows[b].data_offset; });
  // Against the region reaching furthest so far: any overlap shows there in offset order.
  std::optional<uint32_t> furthest;
  for (uint32_t r : by_offset) {
    // Any earlier region ends at or before the end of the furthest one, so one comparison per row
    // finds any overlap. For example, regions A [100..300), B [150..200) and C [250..400) are
    // visited as A, B, C. B starts at 150, below A's end of 300, so A and B are reported.
    if (furthest && rows[r].data_offset < end_of(*furthest)) {
      // The lower row index is always named first, whatever order the sweep visited the rows in.
      const uint32_t first = std::min(r, *furthest), second = std::max(r, *furthest);
      return fail("expert store row " + to_string(first) + " expert region " +
                  region_text(rows[first].data_offset, end_of(first)) + " overlaps row " +
                  to_string(second) + "'s " +
                  region_text(rows[second].data_offset, end_of(second)));
    }
    // Only a strictly further end replaces the held row. A row contained in an earlier region,
    // like B above, therefore never becomes the reference.
    if (!furthest || end_of(r) > end_of(*furthest)) furthest = r;
  }
  return store;
}

}  // namespace parvelin::backends
