// The first-error convention of the shared GPU host code.
#include <cstdio>

#include "backends/shared_gpu/context.h"

namespace parvelin::shared_gpu {

bool hip_call_ok(GpuContext* ctx, hipError_t e, const char* call, const char* file, int line) {
  if (e == hipSuccess) return true;
  const char* text = hipGetErrorString(e);
  if (text == nullptr) text = "unknown error";
  std::fprintf(stderr, "GPU error at %s:%d: %s\n", file, line, text);
  native_error(ctx, static_cast<int32_t>(e), call, text);
  return false;
}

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
