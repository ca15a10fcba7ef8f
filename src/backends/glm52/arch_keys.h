// The "glm-dsa" hyper-parameters of an image: the keys of the arch record with their defaults,
// read alike by the validation before the load and by the weight load itself.
#pragma once

#include <cstdint>
#include <string>

#include "backends/common/metadata_reader.h"
#include "backends/glm52/model_records.h"

namespace parvelin::glm52 {

inline constexpr const char* kGlmArchitecture = "glm-dsa";

// "glm-dsa.{suffix}".
std::string glm_meta_key(const char* suffix);

// Fills every key of the arch record (not its layers) and the two computed fields; a key stored in
// a kind its field cannot take is kept in the reader's refusal.
void read_glm_arch(backends::MetadataReader& meta, uint32_t block_count, GlmArchModel& a);
// The same for a caller that has had the keys' kinds checked (the load refuses them first).
void read_glm_arch(GgufContext* gguf, uint32_t block_count, GlmArchModel& a);

}  // namespace parvelin::glm52
