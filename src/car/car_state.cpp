#include "car/car_state.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/format.h"
#include "settings/current_settings.h"
#include "settings/setting_keys.h"

namespace parvelin::car {
namespace {

const char* raw_setting(std::string_view name) {
  const settings::SettingsOverlay* overlay = settings::current_settings();
  return overlay != nullptr ? overlay->find_c(name) : nullptr;
}

void warn(std::string_view name, const char* text, const std::string& reading) {
  std::fprintf(stderr, "warning: %.*s value %s does not parse; read as %s\n",
               static_cast<int>(name.size()), name.data(), debug_quote(text).c_str(),
               reading.c_str());
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether strtol/strtod consumed the whole text apart from surrounding blanks.
bool clean_end(const char* text, const char* end) {
  if (end == text) return false;
  while (*end != '\0' && is_blank(*end)) ++end;
  return *end == '\0';
}

bool reads_as_int(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return errno == 0 && clean_end(text, end) && value >= INT32_MIN && value <= INT32_MAX;
}

float read_threshold() {
  const char* text = raw_setting(settings::kCarThresholdKey);
  if (text == nullptr) return 1.0f;
  const float value = static_cast<float>(std::atof(text));
  char* end = nullptr;
  std::strtod(text, &end);
  if (!clean_end(text, end)) warn(settings::kCarThresholdKey, text, display_float(value));
  return value;
}

CarMetric read_metric() {
  const char* text = raw_setting(settings::kCarMetricKey);
  if (text == nullptr) return CarMetric::ScoreRatio;
  const std::string_view v(text);
  if (v == "rc" || v == "retained" || v == "contribution") return CarMetric::RetainedContribution;
  if (v == "add" || v == "additive" || v == "delta") return CarMetric::Additive;
  return CarMetric::ScoreRatio;
}

int32_t checked_int(std::string_view name) {
  const char* text = raw_setting(name);
  if (text == nullptr) return 0;
  const int32_t value = std::atoi(text);
  if (!reads_as_int(text)) warn(name, text, std::to_string(value));
  return value;
}

void read_refresh(CarState& state) {
  const char* text = raw_setting(settings::kCarRefreshKey);
  if (text == nullptr) return;
  state.refresh_period = std::atoi(text);
  const char* colon = std::strchr(text, ':');
  state.refresh_window = colon != nullptr ? std::atoi(colon + 1) : 16;
  const std::string period(text, colon != nullptr ? colon : text + std::strlen(text));
  if (!reads_as_int(period.c_str()) || (colon != nullptr && !reads_as_int(colon + 1))) {
    warn(settings::kCarRefreshKey, text,
         std::to_string(state.refresh_period) + ":" + std::to_string(state.refresh_window));
  }
}

}  // namespace

std::pair<bool, int32_t> overlay_int_setting(std::string_view name) {
  const char* text = raw_setting(name);
  if (text == nullptr) return {false, 0};
  return {true, std::atoi(text)};
}

CarState read_car_settings() {
  CarState state;
  state.threshold = read_threshold();
  state.metric = read_metric();
  state.dampen = checked_int(settings::kCarDampenKey) != 0;
  read_refresh(state);
  state.warmup = checked_int(settings::kCarWarmupKey);
  state.enabled = state.threshold < 1.0f;
  return state;
}

}  // namespace parvelin::car
