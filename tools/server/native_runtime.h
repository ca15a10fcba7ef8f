// The start-up's last proof before binding: the compiled backend was built for this model family
// and for the GPU the device probe finds, and the process can reach that GPU.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "engine/backend_registry.h"
#include "engine/runtime_info.h"
#include "model/model_family.h"

namespace parvelin::server {

// Logged when the device check could not look at driver nodes because the GPU is emulated.
inline constexpr const char* kEmulatedNodesWarning =
    "GPU device nodes were not checked: the GPU is emulated";

// Build information, then the probe of `device`, then the device check; logs "native runtime
// ready" and returns the probe.
Expected<RuntimeProbe> check_native_runtime(const BackendSelection& selection,
                                            const model::ModelFamily& family, int32_t device);

// The architecture part of a probed GPU architecture text: what precedes its first ':'.
std::string_view architecture_base(std::string_view probed);

// "localhost", any IPv4 address whose first octet is 127, and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace parvelin::server
