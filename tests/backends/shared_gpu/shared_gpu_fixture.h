// A freshly initialised shared GPU context on the emulated device, with its standard-error
// lines captured, and a settings overlay the test can fill.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backends/shared_gpu/ds4_gpu.h"
#include "backends/shared_gpu/g52_gpu.h"
#include "gpu/emu/blas_control.h"
#include "gpu/emu/control.h"
#include "settings/current_settings.h"
#include "settings/settings_overlay.h"

namespace parvelin::shared_gpu::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SharedGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parvelin::emu::reset();
    parvelin::settings::set_current_settings(&overlay_);
  }
  void TearDown() override {
    if (ctx_ != nullptr) g52_gpu_free(ctx_);
    parvelin::settings::set_current_settings(nullptr);
    parvelin::emu::reset();
  }

  // Initialises a context of `family` and returns the lines it printed.
  std::vector<std::string> init(Family family = Family::Glm) {
    ::testing::internal::CaptureStderr();
    ctx_ = family == Family::Glm ? g52_gpu_init(0) : ds4_gpu_init(0);
    return lines_of(::testing::internal::GetCapturedStderr());
  }

  void set(const std::string& name, const std::string& value) { overlay_.insert(name, value); }

  parvelin::settings::SettingsOverlay overlay_;
  GpuContext* ctx_ = nullptr;
};

}  // namespace parvelin::shared_gpu::testing
