// libFuzzer target over the model-file parsers and the tensor decoder: any byte string must either
// parse or fail with an error value; no crash, no leak, no reservation beyond what the input could
// describe.
#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/decode.h"
#include "storage/expert_store.h"
#include "storage/gguf_file.h"
#include "storage/metadata_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto file = parvelin::GgufFile::parse(bytes);
  if (file) {
    for (const parvelin::TensorInfo& t : file->tensors) {
      auto range = file->tensor_bytes(bytes, t.name);
      if (range && t.element_count() <= (1u << 16)) {
        (void)parvelin::decode_to_f32_vec(t.ggml_type, *range, t.element_count());
      }
      if (range && !range->empty()) {
        volatile uint8_t sink = range->back();  // the range must lie inside the input
        (void)sink;
      }
    }
    for (const auto& [key, value] : file->metadata) (void)parvelin::metadata_i32_list(key, value);
    (void)file->product_u64("expert_store.offset");
    (void)file->take_string_array("tokenizer.ggml.tokens");
  }
  auto store = parvelin::ExpertStore::parse(bytes);
  if (store) {
    for (const parvelin::SlabRow& row : store->rows) {
      auto locations = store->expert_locations(row.logical_layer, 3);
      if (locations && !locations->locations.empty()) {
        volatile uint8_t sink = data[locations->locations.back().offset + locations->stride - 1];
        (void)sink;
      }
    }
  }
  return 0;
}
