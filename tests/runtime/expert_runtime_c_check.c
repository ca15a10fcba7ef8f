/* The flat interface as C code sees it: the header compiles as C and null arguments are refused
 * with their texts. Returns 0 when every check holds, else the number of the first that failed. */
#include <stddef.h>
#include <string.h>

#include "runtime/expert_runtime_c.h"

int expert_runtime_c_null_checks(void* runtime) {
  CacheInitArgs args;
  CacheInitResult result;
  StoreRowInfo info;
  uint32_t count = 99;
  const char* error;
  memset(&args, 0, sizeof args);
  args.requested_mib = -1;
  args.available_bytes = (uint64_t)1 << 30;
  args.model_layers = 6;
  args.experts_per_layer = 8;

  if (expert_runtime_cache_init(runtime, &args, NULL) != 1) return 1;
  error = expert_runtime_last_error();
  if (error == NULL || strcmp(error, "null cache-init argument") != 0) return 2;
  if (expert_runtime_layer_count(runtime, &count) != 0 || count != 3) return 3;
  if (expert_runtime_last_error() != NULL) return 4;
  memset(&info, 0xff, sizeof info);
  if (expert_runtime_layer_info(runtime, 3, &info) != 1) return 5;
  if (info.logical_layer != 0 || info.expert_stride != 0 || info.layer_flags != 0) return 6;
  error = expert_runtime_last_error();
  if (error == NULL || strcmp(error, "expert runtime: invalid store row 3") != 0) return 7;
  if (expert_runtime_layer_info(NULL, 0, &info) != 1) return 8;
  if (strcmp(expert_runtime_last_error(), "null expert runtime or layer-info output") != 0) {
    return 9;
  }
  if (expert_runtime_layer_count(runtime, NULL) != 1) return 10;
  if (expert_runtime_layer_info(runtime, 1, &info) != 0 || info.logical_layer != 0) return 11;
  if (expert_runtime_cache_init(runtime, &args, &result) != 0 || result.enabled != 1) return 12;
  if (expert_runtime_last_error() != NULL) return 13;
  memset(&result, 0xff, sizeof result);
  if (expert_runtime_cache_init(runtime, &args, &result) != 1) return 14;
  if (result.enabled != 0 || result.actual_bytes != 0) return 15;
  if (strcmp(expert_runtime_last_error(), "expert runtime: cache has already been initialized")) {
    return 16;
  }
  return 0;
}
