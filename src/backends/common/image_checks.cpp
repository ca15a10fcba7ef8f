#include "backends/common/image_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "storage/decode.h"
#include "storage/ggml_type.h"

namespace parvelin::backends {
namespace {

using std::to_string;

void trim_trailing_ones(std::vector<int64_t>& dims) {
  while (dims.size() > 1 && dims.back() == 1) dims.pop_back();
}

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

// The shortest text that reads back as the value ("-1", "1e-06").
std::string float_text(float value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, error == std::errc{} ? end : text);
}

TypeRule decodable_types() {
  TypeRule rule;
  std::vector<std::string_view> names;
  for (uint32_t id = 0; id <= UINT8_MAX; ++id) {
    const std::optional<GgmlType> t = ggml_type_from_id(id);
    if (!t || !is_decodable(*t)) continue;
    rule.types.push_back(static_cast<int32_t>(id));
    names.push_back(ggml_type_name(*t));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) rule.text += i + 1 == names.size() ? " or " : ", ";
    rule.text += names[i];
  }
  return rule;
}

}  // namespace

const TypeRule& host_decoded_types() {
  static const TypeRule rule = decodable_types();
  return rule;
}

bool TypeRule::allows(int32_t type) const {
  return std::find(types.begin(), types.end(), type) != types.end();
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
  const std::string_view name =
      type < 0 ? std::string_view{} : ggml_type_name(static_cast<GgmlType>(type));
  return name.empty() ? "type " + to_string(type) : std::string(name);
}

Refusal tensor_mismatch(GgufContext* gguf, const std::string& name, const TypeRule& rule,
                        std::vector<int64_t> expected) {
  const int64_t t = gguf_ctx_find_tensor(gguf, name.c_str());
  if (t < 0) return std::nullopt;
  const int32_t type = gguf_ctx_tensor_type(gguf, t);
  trim_trailing_ones(expected);
  const std::vector<int64_t> dims = stored_dims(gguf, t);
  if (rule.allows(type) && dims == expected) return std::nullopt;
  return "tensor " + name + " is " + type_text(type) + " " + dims_text(dims) + "; expected " +
         rule.text + " " + dims_text(expected);
}

Refusal out_of_range(const std::string& key, uint64_t value, uint64_t low, uint64_t high) {
  if (value >= low && value <= high) return std::nullopt;
  return key + " is " + to_string(value) + "; expected " + to_string(low) + " to " +
         to_string(high);
}

Refusal not_finite(const std::string& key, float value) {
  if (std::isfinite(value)) return std::nullopt;
  return key + " is " + to_string(value) + "; expected a finite value";
}

Refusal not_positive(const std::string& key, float value) {
  if (value > 0.0f) return std::nullopt;
  return key + " is " + float_text(value) + "; expected a value above 0";
}

Refusal negative(const std::string& key, float value) {
  if (!(value < 0.0f)) return std::nullopt;
  return key + " is " + float_text(value) + "; expected 0 or more";
}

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
  if (row.n_experts != rule.experts) {
    return at + "holds " + to_string(row.n_experts) + " experts; expected " +
           to_string(rule.experts) + " (expert_count)";
  }
  struct Part {
    const char* name;
    uint32_t type;
    uint64_t bytes;
  };
  const Part parts[] = {{"gate", row.gate_type, row.aux_24},
                        {"up", row.up_type, row.aux_32},
                        {"down", row.down_type, row.aux_40}};
  const uint64_t values = rule.n_embd * rule.n_ff;
  uint64_t sum = 0;
  for (const Part& p : parts) {
    if (!rule.part_types.allows(static_cast<int32_t>(p.type))) {
      return at + p.name + " part is " + type_text(static_cast<int32_t>(p.type)) + "; expected " +
             rule.part_types.text;
    }
    const std::optional<uint64_t> want = packed_bytes(p.type, values);
    if (!want || p.bytes != *want) {
      return at + p.name + " part holds " + to_string(p.bytes) + " bytes; expected " +
             (want ? to_string(*want) : std::string("whole blocks")) + " for " +
             to_string(rule.n_ff) + " x " + to_string(rule.n_embd) + " " +
             type_text(static_cast<int32_t>(p.type)) + " values";
    }
    sum += p.bytes;  // three parts of at most 2^40 values each: no overflow
  }
  const uint64_t stride = store.effective_stride(row);
  if (stride < sum) {
    return at + "stride " + to_string(stride) + " is below the " + to_string(sum) +
           " bytes of its gate, up and down parts";
  }
  return std::nullopt;
}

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

std::optional<ExpertStore> parsed_store(const MappedGguf& image) {
  auto store = ExpertStore::parse(image.bytes());
  if (!store) return std::nullopt;
  return std::move(*store);
}

}  // namespace parvelin::backends
