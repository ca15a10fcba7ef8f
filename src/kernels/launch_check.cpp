/*
 * Turns the thread's pending launch status into a KernelResult, naming the kernel as the detail of
 * a hipLaunchKernel error.
 */
#include "kernels/launch_check.h"

#include <string>

namespace parvelin::kernels {

KernelResult check_launch(const char* kernel_name) {
  const hipError_t status = hipGetLastError();
  if (status == hipSuccess) return {};
  return hip_error("hipLaunchKernel", static_cast<int32_t>(status), std::string(kernel_name));
}

}  // namespace parvelin::kernels
