// A well-formed expert-frequency profile ("DERF", version 2) for a synthetic image, so that a
// program started on that image finds the profile its backend asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/frequency_profile.h"

namespace parvelin::synth {

// Version-2 bytes: header, the four identity texts, then the entries in the order given (which
// must already be by descending frequency).
std::vector<uint8_t> frequency_profile_bytes(const ArtifactIdentity& identity,
                                             uint32_t layer_count, uint32_t experts,
                                             const std::vector<FrequencyEntry>& entries);

// Every expert of every layer listed, lower expert ids more frequent: a stand-in for a measured
// profile when the weights are random anyway.
std::vector<FrequencyEntry> ranked_by_expert_id(const std::vector<uint32_t>& layers,
                                                uint32_t experts);

// Writes the bytes to path (replacing a file there); throws on an I/O failure.
void write_frequency_profile(const std::string& path, const ArtifactIdentity& identity,
                             uint32_t layer_count, uint32_t experts,
                             const std::vector<FrequencyEntry>& entries);

}  // namespace parvelin::synth
