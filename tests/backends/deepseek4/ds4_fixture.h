// Loading tiny DeepSeek-4 images through the model load with a settings overlay installed, and
// reading what the load wrote to standard error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/model_load.h"
#include "backends/deepseek4/native_api.h"
#include "settings/current_settings.h"
#include "settings/settings_overlay.h"
#include "support/ds4_image.h"
#include "support/temp_dir.h"

namespace parvelin::deepseek4::testing {

using Settings = std::map<std::string, std::string>;

// A cache that holds every expert, whatever the machine's free memory.
inline Settings default_settings() {
  return {{"DORV_CACHE_MB", "64"}, {"DORV_CACHE_RESERVE_MB", "0"}};
}

// The overlay stays installed for the life of this record, as a backend installs its own around
// every call.
struct InstalledSettings {
  explicit InstalledSettings(const Settings& values) {
    for (const auto& [k, v] : values) overlay.insert(k, v);
    scope = std::make_unique<settings::ScopedSettings>(&overlay);
  }
  settings::SettingsOverlay overlay;
  std::unique_ptr<settings::ScopedSettings> scope;
};

struct ModelFree {
  void operator()(Ds4NativeModel* m) const { ds4_free_native_model(std::unique_ptr<Ds4NativeModel>(m)); }
};
using LoadedModel = std::unique_ptr<Ds4NativeModel, ModelFree>;

struct Loaded {
  LoadedModel model;
  std::string log;  // standard error during the load
};

inline Loaded load_image(const std::string& path) {
  ::testing::internal::CaptureStderr();
  LoadedModel model(ds4_load_native_model(path.c_str(), 0).release());
  std::string log = ::testing::internal::GetCapturedStderr();
  return {std::move(model), std::move(log)};
}

// The logits of the first `steps` decode steps over a fixed walk of tokens, up to the first that
// fails.
inline std::vector<std::vector<float>> decode_logits(const Loaded& l, int32_t steps) {
  std::vector<std::vector<float>> logits;
  for (int32_t p = 0; p < steps; ++p) {
    const float* step = ds4_forward(l.model.get(), (p * 37 + 11) % 1000, p);
    if (step == nullptr) {
      ADD_FAILURE() << "position " << p;
      break;
    }
    logits.emplace_back(step, step + l.model->vocab_size);
  }
  return logits;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool has_line(const std::string& log, const std::string& line) {
  for (const std::string& l : lines_of(log)) {
    if (l == line) return true;
  }
  return false;
}

inline std::string write_plan(const parvelin::testing::TempDir& dir,
                              const parvelin::testing::Ds4ImagePlan& plan,
                              const char* name = "tiny.parvelin.gguf") {
  return plan.write((dir.path() / name).string());
}

// Largest |a - b| over the largest |b|: differences measured against the values' own scale.
inline double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0.0, scale = 0.0;
  for (size_t i = 0; i < b.size(); ++i) {
    diff = std::max(diff, std::fabs(double(a[i]) - double(b[i])));
    scale = std::max(scale, std::fabs(double(b[i])));
  }
  return scale > 0.0 ? diff / scale : diff;
}

inline size_t argmax(const std::vector<float>& v) {
  return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

struct HandleFree {
  void operator()(Ds4NativeHandle* h) const { ds4_native_free(h); }
};
using Handle = std::unique_ptr<Ds4NativeHandle, HandleFree>;

}  // namespace parvelin::deepseek4::testing
