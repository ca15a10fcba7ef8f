// One-field damage to an image already written, as a malformed file found in the field would
// carry it: the file still parses as GGUF, so the damage reaches the backend's load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/expert_store.h"

namespace parvelin::testing {

// Overwrites the value of the u32 metadata key; throws when the file has no such u32 key.
void patch_u32_key(const std::string& path, const std::string& key, uint32_t value);

// Rewrites expert-store row `row` with `edit` applied; throws when the store does not parse.
void patch_store_row(const std::string& path, uint32_t row,
                     const std::function<void(SlabRow&)>& edit);

// Rewrites the expert-store header with `edit` applied; throws when the store does not parse.
void patch_store_header(const std::string& path, const std::function<void(SlabHeader&)>& edit);

// Overwrites the stored type id of a tensor, its bytes unchanged (a type of the same byte
// length keeps the file readable); throws when the file has no such tensor.
void patch_tensor_type(const std::string& path, const std::string& tensor, uint32_t type);

// Overwrites value `index` of an I32 tensor; throws when the tensor holds no such value.
void patch_tensor_i32(const std::string& path, const std::string& tensor, uint64_t index,
                      int32_t value);

// Cuts the last `bytes` bytes off the file.
void truncate_image(const std::string& path, uint64_t bytes);

// Overwrites the first byte of the first string `text` stored with its u64 length (a key, a
// token) with 0xFF, which no UTF-8 text holds; throws when the file has no such string.
void break_utf8_of(const std::string& path, const std::string& text);

}  // namespace parvelin::testing
