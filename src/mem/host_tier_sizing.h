// How much host RAM the tier may hold, from the kernel's account of available memory. Any text
// that cannot be read with certainty means no tier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvelin::mem {

inline constexpr const char* kProcMeminfo = "/proc/meminfo";

// The tier capacity for a /proc/meminfo text, or nothing when there should be no tier.
std::optional<uint64_t> host_tier_capacity(std::string_view meminfo);

// As above, reading the file at |path|; an unreadable file means no tier.
std::optional<uint64_t> host_tier_capacity_from_file(const std::string& path);

}  // namespace parvelin::mem
