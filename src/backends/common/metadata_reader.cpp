/*
 * Reads family hyper-parameters stored under "{family}.{suffix}" keys. A missing key yields the
 * caller's default, and a key the converter cannot take also yields the default while its message
 * is kept once in refusal_. f32_left_to_validation skips the converter and keeps the default when
 * the f32 read fails, without recording a refusal.
 */
#include "backends/common/metadata_reader.h"

#include "storage/gguf_ctx_metadata.h"
#include "storage/metadata_read.h"

namespace parvelin::backends {

MetadataReader::MetadataReader(GgufContext* gguf, std::string_view family)
    : gguf_(gguf), family_(family) {}

std::string MetadataReader::key(std::string_view suffix) const {
  return family_ + "." + std::string(suffix);
}

template <class T>
T MetadataReader::read(std::string_view suffix, T absent,
                       Expected<T> (*as)(std::string_view, const MetadataValue&)) {
  const std::string k = key(suffix);
  const MetadataValue* value = gguf_ctx_metadata(gguf_, k.c_str());
  if (value == nullptr) return absent;
  Expected<T> field = as(k, *value);
  if (field) return *field;
  // Only the first conversion failure is kept, and later ones do not overwrite it.
  if (!refusal_) refusal_ = field.error().message();
  return absent;
}

uint32_t MetadataReader::u32(std::string_view suffix, uint32_t absent) {
  return read(suffix, absent, metadata_u32);
}

float MetadataReader::f32(std::string_view suffix, float absent) {
  return read(suffix, absent, metadata_f32);
}

bool MetadataReader::flag(std::string_view suffix, bool absent) {
  return read(suffix, absent, metadata_flag);
}

float MetadataReader::f32_left_to_validation(std::string_view suffix, float absent) const {
  float value = absent;
  gguf_ctx_try_get_f32(gguf_, key(suffix).c_str(), &value);
  return value;
}

}  // namespace parvelin::backends
