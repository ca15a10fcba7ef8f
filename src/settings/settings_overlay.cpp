/*
 * Keeps the overlay's name-to-value map and reads it three ways: as checked UTF-8 text, as a raw C
 * string for GPU host code, or as an integer through parse_setting_i64.
 */
#include "settings/settings_overlay.h"

#include "settings/setting_value.h"

namespace parvelin::settings {

bool SettingsOverlay::insert(std::string name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return false;
  entries_.insert_or_assign(std::move(name), std::string(value));
  return true;
}

void SettingsOverlay::remove(std::string_view name) {
  // Removing a name that is not present does nothing.
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

std::optional<std::string_view> SettingsOverlay::get(std::string_view name) const {
  auto it = entries_.find(name);
  // Bytes that are not UTF-8 stay stored and still reach find_c; only this text view refuses them.
  if (it == entries_.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return std::string_view(it->second);
}

const char* SettingsOverlay::find_c(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.c_str();
}

std::optional<int64_t> overlay_get_i64(const SettingsOverlay& overlay, std::string_view name) {
  auto it = overlay.entries().find(name);
  if (it == overlay.entries().end()) return std::nullopt;
  return parse_setting_i64(it->second);
}

}  // namespace parvelin::settings
