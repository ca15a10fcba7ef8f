// What a model file is, worked out before it is loaded: architecture, quantization profile,
// pack version, GGUF version and a fingerprint that tells two artifacts apart without hashing
// their tensor data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace parvelin::settings {

// Domain text that opens the fingerprint message; a new layout of the message gets a new one.
inline constexpr std::string_view kFingerprintDomain = "parvelin-model-fingerprint-v1";

struct GgufIdentity {
  std::filesystem::path path;                       // as passed in
  std::string architecture;                         // general.architecture
  std::string fingerprint;                          // 64 lower-case hex digits of SHA-256
  std::optional<std::string> quantization_profile;  // <product>.expert_store.quant_profile
  std::optional<uint32_t> pack_version;             // <product>.pack.version, when a u32
  uint32_t gguf_version = 0;
};

// SHA-256, in one pass, of (integers little-endian):
//   the domain text, one zero byte, gguf_version u32, the file size u64,
//   architecture length u64 + bytes, quantization profile length u64 + bytes (0 and nothing when
//   absent), pack_version u32 (0 when absent), and only when tokenizer.ggml.tokens is a string
//   array: the token count u64, then per token its length u64 + bytes.
// Only the metadata region of the file is read (through a read-only map).
Expected<GgufIdentity> compute_model_fingerprint(const std::filesystem::path& path);

}  // namespace parvelin::settings
