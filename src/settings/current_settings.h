// The overlay in force on the calling thread. Backends install their overlay around every call
// into their driver, GPU host code and the expert runtime; code underneath reads settings by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_overlay.h"

namespace parvelin::settings {

// Stores the pointer (or null) in this thread's slot. The slot does not own the overlay.
void set_current_settings(const SettingsOverlay* overlay);
const SettingsOverlay* current_settings();

// A copy of the value in this thread's overlay; none when no overlay is installed, the name is
// absent or the value is not UTF-8. The value is not trimmed.
std::optional<std::string> settings_get(std::string_view name);

// Installs an overlay for one scope and puts back whatever was in force before, also when the
// scope is left by an exception, so installations nest. The overlay must outlive the scope and
// stay unchanged during it.
class ScopedSettings {
 public:
  explicit ScopedSettings(const SettingsOverlay* overlay) : previous_(current_settings()) {
    set_current_settings(overlay);
  }
  ~ScopedSettings() { set_current_settings(previous_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  const SettingsOverlay* previous_;
};

}  // namespace parvelin::settings
