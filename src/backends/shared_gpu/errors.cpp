// The first-error convention of the shared GPU host code.
#include <cstdio>

#include "backends/shared_gpu/context.h"

namespace parvelin::shared_gpu {

void native_error(GpuContext* ctx, int32_t code, const char* operation, const char* detail) {
  if (ctx == nullptr || ctx->status != 0) return;
  ctx->status = code;
  std::snprintf(ctx->error, sizeof ctx->error, "%s: %s",
                operation != nullptr ? operation : "native operation",
                detail != nullptr ? detail : "unknown error");
}

int32_t last_error(GpuContext* ctx, char* buffer, size_t size) {
  if (ctx == nullptr || ctx->status == 0) return 0;
  const int32_t code = ctx->status;
  if (buffer != nullptr && size != 0) std::snprintf(buffer, size, "%s", ctx->error);
  ctx->status = 0;
  ctx->error[0] = '\0';
  return code;
}

}  // namespace parvelin::shared_gpu
