// Test controls of the emulated BLAS libraries: failure injection by function name, as for the
// runtime calls (see control.h). The named call returns `status` and does nothing else.
#pragma once

#include <string_view>

#include "gpu/emu/control.h"
#include "gpu/emu/hipblas.h"

namespace parvelin::emu {

inline void inject_blas_failure(std::string_view function_name, hipblasStatus_t status,
                                int count = 1) {
  inject_failure(function_name, static_cast<hipError_t>(status), count);
}

}  // namespace parvelin::emu
