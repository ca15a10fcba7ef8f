/*
 * Turns a KernelResult into a CatalogStatus, and on failure records the error's text, with NUL
 * bytes escaped, as the last error.
 */
#include "kernels/catalog_entry.h"

#include <string_view>

namespace parvelin::kernels {

CatalogStatus launch_result_status(KernelResult result) {
  if (result) return kStatusOk;
  const std::string text = display_text(result.error());
  store_catalog_last_error(escape_nul_bytes(text));
  return std::string_view(text).starts_with(kInputValidation) ? kStatusInvalid : kStatusFailed;
}

}  // namespace parvelin::kernels
