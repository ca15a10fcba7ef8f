/*
 * Looks a name up in the current settings overlay for C callers; a refused name, a missing overlay
 * or any exception becomes NULL, so no exception crosses the C boundary.
 */
#include "settings/settings_c.h"

#include <string_view>

#include "common/text.h"
#include "settings/current_settings.h"

extern "C" const char* settings_get_c(const char* name) {
  try {
    if (name == nullptr) return nullptr;
    std::string_view key(name);
    if (!parvelin::is_valid_utf8(key)) return nullptr;
    const auto* overlay = parvelin::settings::current_settings();
    return overlay == nullptr ? nullptr : overlay->find_c(key);
  } catch (...) {
    return nullptr;
  }
}
