#include "backends/glm52/tensor_fetch.h"

#include <cstdint>
#include <cstdio>
#include <new>

namespace parvelin::glm52 {
namespace {

std::string layer_name(uint32_t layer, const char* suffix) {
  return "blk." + std::to_string(layer) + "." + suffix;
}

bool present(GgufContext* gguf, const std::string& name) {
  return gguf_ctx_find_tensor(gguf, name.c_str()) >= 0;
}

}  // namespace

F32Tensor load_tensor_f32(GgufContext* gguf, const std::string& name) {
  const int64_t index = gguf_ctx_find_tensor(gguf, name.c_str());
  if (index < 0) {
    std::fprintf(stderr, "model: tensor not found: %s\n", name.c_str());
    return {};
  }
  const uint64_t count = gguf_ctx_tensor_element_count(gguf, index);
  if (count == 0) return {};
  F32Tensor out;
  try {
    out.resize(count);
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (gguf_ctx_decode_tensor_f32(gguf, index, out.data(), count) != count) {
    std::fprintf(stderr, "model: failed F32 conversion for tensor %s (type=%s)\n", name.c_str(),
                 gguf_type_name(gguf_ctx_tensor_type(gguf, index)));
    return {};
  }
  return out;
}

RawTensor load_tensor_raw(GgufContext* gguf, const std::string& name) {
  const int64_t index = gguf_ctx_find_tensor(gguf, name.c_str());
  if (index < 0) {
    std::fprintf(stderr, "model: tensor not found: %s\n", name.c_str());
    return {};
  }
  const uint64_t bytes = gguf_ctx_tensor_byte_size(gguf, index);
  const int32_t type = gguf_ctx_tensor_type(gguf, index);
  if (bytes == 0 || type < 0) return {};
  RawTensor out;
  try {
    out.bytes.resize(bytes);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "model: OOM for tensor %s (%llu bytes)\n", name.c_str(),
                 static_cast<unsigned long long>(bytes));
    return {};
  }
  if (gguf_ctx_read_tensor(gguf, index, out.bytes.data(), bytes) != bytes) return {};
  out.type = type;
  return out;
}

F32Tensor load_layer_f32(GgufContext* gguf, uint32_t layer, const char* suffix) {
  return load_tensor_f32(gguf, layer_name(layer, suffix));
}

RawTensor load_layer_raw(GgufContext* gguf, uint32_t layer, const char* suffix) {
  return load_tensor_raw(gguf, layer_name(layer, suffix));
}

F32Tensor load_layer_f32_optional(GgufContext* gguf, uint32_t layer, const char* suffix) {
  const std::string name = layer_name(layer, suffix);
  return present(gguf, name) ? load_tensor_f32(gguf, name) : F32Tensor{};
}

RawTensor load_layer_raw_optional(GgufContext* gguf, uint32_t layer, const char* suffix) {
  const std::string name = layer_name(layer, suffix);
  return present(gguf, name) ? load_tensor_raw(gguf, name) : RawTensor{};
}

uint32_t image_vocab_size(GgufContext* gguf, uint32_t n_embd) {
  const uint64_t tokens = gguf_ctx_get_array_len(gguf, "tokenizer.ggml.tokens");
  if (tokens >= 1 && tokens <= UINT32_MAX) return static_cast<uint32_t>(tokens);
  const int64_t t = gguf_ctx_find_tensor(gguf, "token_embd.weight");
  if (t < 0 || gguf_ctx_tensor_n_dims(gguf, t) < 2) return 0;
  const int64_t d0 = gguf_ctx_tensor_dim(gguf, t, 0);
  const int64_t d1 = gguf_ctx_tensor_dim(gguf, t, 1);
  if (d0 == n_embd) return static_cast<uint32_t>(d1);
  if (d1 == n_embd) return static_cast<uint32_t>(d0);
  return 0;
}

std::string read_context_length(GgufContext* gguf, const std::string& key, uint32_t absent,
                                uint32_t& out) {
  if (!gguf_ctx_has_key(gguf, key.c_str())) {
    out = absent;
    return {};
  }
  if (!gguf_ctx_try_get_u32(gguf, key.c_str(), &out)) {
    return "model: " + key + " must be one u32 or u64 value of at most 4294967295";
  }
  return {};
}

}  // namespace parvelin::glm52
