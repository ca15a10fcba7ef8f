// Host copies of image tensors for the model load: as stored ("raw") or decoded to f32. A
// missing or unreadable tensor gives an empty result after the load's one-line diagnostic.
#pragma once

#include <cstdint>
#include <string>

#include "backends/glm52/model_records.h"

namespace parvelin::glm52 {

F32Tensor load_tensor_f32(GgufContext* gguf, const std::string& name);
// The vocabulary size: the tokenizer's token count, else the embedding's other dimension; 0
// when neither tells.
uint32_t image_vocab_size(GgufContext* gguf, uint32_t n_embd);
// Reads the context length under `key` into `out`: an integer of any kind, `absent` without the
// key. Another kind, or a value outside 0 to 2^32-1, is refused rather than read as absent: the
// result is then the load's line naming the key, and empty otherwise.
std::string read_context_length(GgufContext* gguf, const std::string& key, uint32_t absent,
                                uint32_t& out);
RawTensor load_tensor_raw(GgufContext* gguf, const std::string& name);

// "blk.{layer}.{suffix}"; the optional forms stay silent when the tensor is absent.
F32Tensor load_layer_f32(GgufContext* gguf, uint32_t layer, const char* suffix);
RawTensor load_layer_raw(GgufContext* gguf, uint32_t layer, const char* suffix);
F32Tensor load_layer_f32_optional(GgufContext* gguf, uint32_t layer, const char* suffix);
RawTensor load_layer_raw_optional(GgufContext* gguf, uint32_t layer, const char* suffix);

}  // namespace parvelin::glm52
