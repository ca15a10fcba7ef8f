// Identifiers the service hands out: random version-4 UUIDs written as 32 lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace parvelin::serve {

// The 32 hex digits of `bytes` with the version (4) and variant (10xx) bits set.
std::string uuid_v4_simple(std::array<uint8_t, 16> bytes);

// A fresh random UUID; throws std::runtime_error when the random source fails.
std::string random_uuid_simple();

// "chatcmpl-" and a fresh UUID; also the request_id of every log event about the request.
std::string new_completion_id();
// "call_" and a fresh UUID.
std::string new_tool_call_id();

}  // namespace parvelin::serve
