// Turning a "deepseek4" image into a loaded model (hyper-parameters, host weights, expert
// runtime, GPU context and upload) and its release.
#pragma once

#include <cstdint>
#include <memory>

#include "backends/deepseek4/model_records.h"

namespace parvelin::deepseek4 {

// The loaded model, or null after the load's diagnostics on standard error.
std::unique_ptr<Ds4NativeModel> ds4_load_native_model(const char* path, int32_t device);
void ds4_free_native_model(std::unique_ptr<Ds4NativeModel> model);

}  // namespace parvelin::deepseek4
