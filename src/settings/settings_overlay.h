// The map of DORV_* run settings that a caller hands to a backend and that code deep inside the
// engine reads by name, the way it would read environment variables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parvelin::settings {

class SettingsOverlay {
 public:
  // Name to raw value bytes, ordered by the names' bytes. A std::string always carries a
  // terminating NUL, so a stored value doubles as the C string handed to GPU host code.
  using Map = std::map<std::string, std::string, std::less<>>;

  SettingsOverlay() = default;

  // Replaces any earlier value of the name. A value with a NUL byte cannot be handed on as a
  // C string, so it is dropped and the overlay stays as it was; returns whether it was stored.
  bool insert(std::string name, std::string_view value);
  void remove(std::string_view name);

  // The value as text; none when absent or not UTF-8.
  std::optional<std::string_view> get(std::string_view name) const;
  // The stored NUL-terminated value whatever its encoding, or null when absent.
  const char* find_c(std::string_view name) const;

  const Map& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const SettingsOverlay&, const SettingsOverlay&) = default;

 private:
  Map entries_;
};

// The value as a signed 64-bit integer when it reads as one (see parse_setting_i64).
std::optional<int64_t> overlay_get_i64(const SettingsOverlay& overlay, std::string_view name);

}  // namespace parvelin::settings
