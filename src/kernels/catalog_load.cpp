// Catalog lifetime: load selects device 0 for the calling thread and hands out the handle 1;
// release has nothing to free.
#include "gpu/hip.h"
#include "kernels/catalog_entry.h"

namespace parvelin::kernels {

namespace {

// Selecting device 0 is the whole of loading. A failure carries the HIP status code in its error
// text.
KernelResult load_catalog() {
  const hipError_t status = hipSetDevice(0);
  if (status != hipSuccess) return hip_error("hipSetDevice", static_cast<int32_t>(status));
  return {};
}

}  // namespace

}  // namespace parvelin::kernels

using namespace parvelin::kernels;

extern "C" CatalogStatus kernel_catalog_load(KernelCatalogHandle* out) {
  try {
    if (out == nullptr) {
      set_last_error("kernel catalog output pointer is null");
      return kStatusInvalid;
    }
    *out = nullptr;
    KernelResult loaded = load_catalog();
    if (!loaded) {
      store_catalog_last_error(escape_nul_bytes(display_text(loaded.error())));
      return kStatusFailed;
    }
    *out = reinterpret_cast<KernelCatalogHandle>(uintptr_t{1});
    return kStatusOk;
  } catch (...) {
    try {
      set_last_error("panic while loading kernel catalog");
    } catch (...) {
    }
    return kStatusInternal;
  }
}

// Loading allocates nothing, so release has nothing to undo, and any handle, null included, is
// accepted.
extern "C" void kernel_catalog_release(KernelCatalogHandle) {}

extern "C" const char* kernel_catalog_last_error(void) {
  try {
    return catalog_last_error();
  } catch (...) {
    // If reading the stored error throws, the caller gets null rather than an exception at the C
    // boundary.
    return nullptr;
  }
}
