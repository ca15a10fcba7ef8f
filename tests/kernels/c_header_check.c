/* The catalog header must compile as plain C: backends' host code in C includes it as is. */
#include "kernels/kernel_catalog.h"

/* Called from the C++ tests so the linker proves the C declarations name the C++ definitions. */
int c_header_status_of_null_handle(void) {
  return kernel_catalog_silu_mul((KernelCatalogHandle)0, (hipStream_t)0, (float*)0,
                                 (const float*)0, 4);
}
