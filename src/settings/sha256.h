// Incremental SHA-256 over OpenSSL's implementation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace parvelin::settings {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  void update_u32(uint32_t value);  // little-endian
  void update_u64(uint64_t value);  // little-endian
  // 64 lower-case hex digits, digest bytes in order, high nibble first. Ends the hash.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace parvelin::settings
