// The error of a catalog operation: a failed argument check ("input validation") or a failed
// HIP call. Its display text is what reaches the caller's last-error slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/text.h"

namespace parvelin::kernels {

enum class KernelErrorKind { Category, Hip };

struct KernelError {
  std::optional<std::string> detail;
  KernelErrorKind kind = KernelErrorKind::Category;
  int32_t hip_code = 0;  // meaningful for kind Hip only
  const char* label = "";
};

// Success, or the first failure of a validator or launcher. Success allocates nothing.
using KernelResult = Result<void, KernelError>;

inline constexpr const char* kInputValidation = "input validation";

// A failed argument check carrying the check's fixed message.
Unexpected<KernelError> input_error(const char* message);
// A failed HIP call named by label, with an optional detail.
Unexpected<KernelError> hip_error(const char* label, int32_t code,
                                  std::optional<std::string> detail = std::nullopt);

// The display text: "{label}: {detail}", "{label} failed", or for HIP failures
// "{label} failed: {text} ({code})" / "{label} failed: HIP error {code}", followed by
// " [{detail}]" when a detail is present.
std::string display_text(const KernelError& error);
// The same with the runtime's text for the HIP code given (nullptr: the runtime has none).
std::string display_text(const KernelError& error, const char* hip_error_string);


}  // namespace parvelin::kernels
