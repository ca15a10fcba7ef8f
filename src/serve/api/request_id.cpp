#include "serve/api/request_id.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace parvelin::serve {

std::string uuid_v4_simple(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string random_uuid_simple() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random source failed while creating an identifier");
  }
  return uuid_v4_simple(bytes);
}

std::string new_completion_id() { return "chatcmpl-" + random_uuid_simple(); }

std::string new_tool_call_id() { return "call_" + random_uuid_simple(); }

}  // namespace parvelin::serve
