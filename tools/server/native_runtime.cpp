#include "server/native_runtime.h"

#include <arpa/inet.h>

#include <string>

#include "launch/host_checks.h"
#include "serve/worker/worker_log.h"

namespace parvelin::server {

using serve::LogLevel;

namespace {

// Numbers as numbers; a negative one (never seen from a working probe) as its text.
serve::LogValue signed_value(int64_t value) {
  if (value >= 0) return static_cast<uint64_t>(value);
  return std::to_string(value);
}

}  // namespace

std::string_view architecture_base(std::string_view probed) {
  return probed.substr(0, probed.find(':'));
}

Expected<RuntimeProbe> check_native_runtime(const BackendSelection& selection,
                                            const model::ModelFamily& family, int32_t device) {
  auto build = selection.build_info();
  if (!build) return fail(build.error().message);
  if (build->model_family != family.name()) {
    return fail("engine was built for " + build->model_family + ", expected " +
                std::string(family.name()));
  }
  auto probe = selection.probe(device);
  if (!probe) return fail(probe.error().message);
  if (architecture_base(probe->gpu_arch) != build->gpu_arch) {
    return fail("runtime GPU is " + probe->gpu_arch + ", expected " + build->gpu_arch);
  }
  auto nodes = launch::check_gpu_device_nodes();
  if (!nodes) return unexpected(std::move(nodes).error());
  if (*nodes == launch::DeviceCheck::kEmulatedDevice) {
    serve::log_event({LogLevel::Warn, kEmulatedNodesWarning, {}});
  }
  serve::log_event({LogLevel::Info,
                    "native runtime ready",
                    {{"model_family", build->model_family},
                     {"engine_abi_version", uint64_t{build->abi_version}},
                     {"gpu_architecture", probe->gpu_arch},
                     {"device_name", probe->device_name},
                     {"device_index", signed_value(probe->selected_device)},
                     {"device_count", signed_value(probe->device_count)},
                     {"rocm_build_version", build->rocm_build},
                     {"rocm_runtime_version", signed_value(probe->runtime_version)}}});
  return std::move(probe).value();
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace parvelin::server
