// The DeepSeek-4 hyper-parameters, the output hyper-connection tensors and every layer's host
// tensors, read from the image after the model load has read the common hyper-parameters.
// Every tensor's stored type and shape is checked against the hyper-parameters before it is
// copied, so a malformed image is refused with a line naming the layer and the tensor.
#pragma once

#include <cstdint>
#include <string>

#include "backends/deepseek4/model_records.h"

namespace parvelin::deepseek4 {

// 0, or -1 after its diagnostic (null model or handle: -1 without one). The layer table must be
// sized to the layer count.
int load_ds4_layers(Ds4NativeModel* model, GgufContext* gguf);
// Releases what load_ds4_layers loaded, except each layer's norms and shared-expert tensors.
void free_ds4_layers(Ds4NativeModel* model);
// "blk.{layer}.{suffix}".
std::string ds4_layer_tensor_name(uint32_t layer, const char* suffix);

// Byte length of one row of k values stored in GGML type `type`.
uint64_t ds4_row_bytes(int32_t type, uint64_t k);

}  // namespace parvelin::deepseek4
