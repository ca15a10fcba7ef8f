// One metadata value read as the field it sets. A GGUF writer may store an integer in any integer
// kind and a float as f32 or f64, so an integer field reads from any integer kind whose value
// fits it, and an f32 field from an f32 or from an f64 within the f32 range (NaN and infinities
// pass through as such, for the caller's own finite checks to name). Any other kind gives the
// refusal naming the key and what it holds, e.g. "glm-dsa.block_count is stored as a string;
// expected an integer", rather than a default that would run another model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/gguf_file.h"
#include "storage/metadata_value.h"

namespace parvelin {

Expected<uint32_t> metadata_u32(std::string_view key, const MetadataValue& value);
Expected<uint64_t> metadata_u64(std::string_view key, const MetadataValue& value);
Expected<float> metadata_f32(std::string_view key, const MetadataValue& value);
// A flag: a bool, or an integer of any kind (non-zero is true).
Expected<bool> metadata_flag(std::string_view key, const MetadataValue& value);
// A list: an array of any integer element kind whose every value fits, e.g.
// "deepseek4.attention.compress_ratios[2] is stored as u32 4294967295; expected an integer from
// -2147483648 to 2147483647"; any other kind is refused as "... expected an array of integers".
Expected<std::vector<int32_t>> metadata_i32_list(std::string_view key, const MetadataValue& value);

// A key of a parsed file read as above; none without the key.
Expected<std::optional<uint32_t>> read_u32(const GgufFile& file, std::string_view key);
Expected<std::optional<uint64_t>> read_u64(const GgufFile& file, std::string_view key);

// What a value holds as the refusals name it: "u32 7", "i32 -1", "f64 1e+300", "a bool",
// "a string", "an array".
std::string stored_value_text(const MetadataValue& value);

}  // namespace parvelin
