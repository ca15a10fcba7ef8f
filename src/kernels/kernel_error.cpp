/*
 * Builds catalog errors and renders them as text. input_error stores a failed check's message as
 * the detail under the fixed input-validation label. hip_error keeps a HIP call's label, code and
 * optional detail. The one-argument display_text looks up the runtime's message only for HIP
 * errors, then passes it to the two-argument form, which does the formatting.
 */
#include "kernels/kernel_error.h"

#include <algorithm>
#include <string_view>

#include "gpu/hip.h"

namespace parvelin::kernels {

// The result's display text is "input validation: {message}", because the message always becomes
// the detail.
Unexpected<KernelError> input_error(const char* message) {
  return {KernelError{std::string(message), KernelErrorKind::Category, 0, kInputValidation}};
}

Unexpected<KernelError> hip_error(const char* label, int32_t code,
                                  std::optional<std::string> detail) {
  return {KernelError{std::move(detail), KernelErrorKind::Hip, code, label}};
}

std::string display_text(const KernelError& error) {
  // Category errors pass nullptr, so the runtime is never asked to name a code that is not a HIP
  // status.
  const char* hip_text = error.kind == KernelErrorKind::Hip
                             ? hipGetErrorString(static_cast<hipError_t>(error.hip_code))
                             : nullptr;
  return display_text(error, hip_text);
}

std::string display_text(const KernelError& error, const char* hip_text) {
  std::string text = error.label;
  if (error.kind == KernelErrorKind::Category) {
    return error.detail ? text + ": " + *error.detail : text + " failed";
  }
  const std::string code = std::to_string(error.hip_code);
  // Example: label "hipLaunchKernel", code 1, no runtime text, detail "k" gives "hipLaunchKernel
  // failed: HIP error 1 [k]".
  text += hip_text != nullptr ? " failed: " + lossy_utf8(hip_text) + " (" + code + ")"
                              : " failed: HIP error " + code;
  if (error.detail) text += " [" + *error.detail + "]";
  return text;
}

}  // namespace parvelin::kernels
