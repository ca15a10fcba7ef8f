// The fixed frame of every kernel_catalog_<op> entry: null-handle check, validation and launch,
// mapping of the outcome to a CatalogStatus, and a guard so that no C++ exception reaches the
// C caller.
#pragma once

#include <utility>

#include "kernels/kernel_catalog.h"
#include "kernels/kernel_error.h"
#include "kernels/last_error.h"

namespace parvelin::kernels {

inline constexpr CatalogStatus kStatusOk = 0;
inline constexpr CatalogStatus kStatusInvalid = 1;
inline constexpr CatalogStatus kStatusFailed = 2;
inline constexpr CatalogStatus kStatusInternal = 3;

// 0 on success; otherwise stores the error's display text in the last-error slot and returns 1
// for "input validation" errors and 2 for any other.
CatalogStatus launch_result_status(KernelResult result);

// Runs validate_and_launch (returning a KernelResult) behind the entry frame.
template <class ValidateAndLaunch>
CatalogStatus catalog_entry(KernelCatalogHandle catalog,
                            ValidateAndLaunch&& validate_and_launch) noexcept {
  if (catalog == nullptr) {
    set_last_error("kernel catalog handle is null");
    return kStatusInvalid;
  }
  try {
    // The launch is judged by the thread's HIP error right after it; an error some earlier call
    // left behind must not be taken for this launch's.
    (void)hipGetLastError();
    return launch_result_status(std::forward<ValidateAndLaunch>(validate_and_launch)());
  } catch (...) {
    try {
      set_last_error("panic in kernel catalog launch");
    } catch (...) {
      // Out of memory while storing the text: the status alone must do.
    }
    return kStatusInternal;
  }
}

}  // namespace parvelin::kernels
