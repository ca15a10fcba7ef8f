#include "settings/current_settings.h"

namespace parvelin::settings {
namespace {

thread_local const SettingsOverlay* current_overlay = nullptr;

}  // namespace

void set_current_settings(const SettingsOverlay* overlay) { current_overlay = overlay; }

const SettingsOverlay* current_settings() { return current_overlay; }

std::optional<std::string> settings_get(std::string_view name) {
  if (current_overlay == nullptr) return std::nullopt;
  auto value = current_overlay->get(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace parvelin::settings
