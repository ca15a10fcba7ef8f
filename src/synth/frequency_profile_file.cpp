/*
 * Builds version-2 expert-frequency profile bytes and writes them to a file.
 * frequency_profile_bytes lays out six u32 header fields, four u16 text lengths, the identity
 * texts, then eight bytes per entry. write_frequency_profile runs it and writes the result, and
 * ranked_by_expert_id supplies entries when no measured profile exists.
 */
#include "synth/frequency_profile_file.h"

#include <fstream>
#include <span>
#include <stdexcept>

#include "synth/byte_writer.h"

namespace parvelin::synth {

std::vector<uint8_t> frequency_profile_bytes(const ArtifactIdentity& identity,
                                             uint32_t layer_count, uint32_t experts,
                                             const std::vector<FrequencyEntry>& entries) {
  const std::string* texts[] = {&identity.backend, &identity.architecture, &identity.quantization,
                                &identity.fingerprint};
  uint32_t text_bytes = 0;
  for (const std::string* t : texts) text_bytes += static_cast<uint32_t>(t->size());
  ByteWriter w;
  // The third field is the byte where entries begin: six u32 and four u16 make 32, plus the texts,
  // so texts of 4, 7, 10 and 16 bytes put the entries at 69.
  w.u32(kFrequencyProfileMagic).u32(2).u32(32 + text_bytes).u32(layer_count).u32(experts);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const std::string* t : texts) w.u16(static_cast<uint16_t>(t->size()));
  for (const std::string* t : texts) {
    w.raw(std::span(reinterpret_cast<const uint8_t*>(t->data()), t->size()));
  }
  for (const FrequencyEntry& e : entries) w.u16(e.layer).u16(e.expert).f32(e.frequency);
  return w.take();
}

std::vector<FrequencyEntry> ranked_by_expert_id(const std::vector<uint32_t>& layers,
                                                uint32_t experts) {
  std::vector<FrequencyEntry> entries;
  // Experts are the outer loop and layers the inner: every layer's expert 0 (frequency 1) comes
  // first, then expert 1 (1/2), so the list is already in the descending order the bytes need.
  for (uint32_t e = 0; e < experts; ++e) {
    for (uint32_t layer : layers) {
      entries.push_back({static_cast<uint16_t>(layer), static_cast<uint16_t>(e),
                         1.0f / static_cast<float>(1 + e)});
    }
  }
  return entries;
}

void write_frequency_profile(const std::string& path, const ArtifactIdentity& identity,
                             uint32_t layer_count, uint32_t experts,
                             const std::vector<FrequencyEntry>& entries) {
  const std::vector<uint8_t> bytes = frequency_profile_bytes(identity, layer_count, experts, entries);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("writing frequency profile " + path + " failed");
}

}  // namespace parvelin::synth
