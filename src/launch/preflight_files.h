// The preflight's reads of the model image header and of frequency-profile files. Each returns a
// record that owns its data; no map or descriptor outlives the call.
#pragma once

#include <string>

#include "common/error.h"
#include "storage/frequency_profile.h"
#include "storage/gguf_file.h"

namespace parvelin::launch {

// The image's GGUF header, metadata and tensor table.
Expected<GgufFile> parse_model_gguf_for_check(const std::string& path);

Expected<FrequencyProfile> read_frequency_profile_file(const std::string& path);

}  // namespace parvelin::launch
