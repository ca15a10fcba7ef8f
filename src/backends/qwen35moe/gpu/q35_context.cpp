// Life of a Qwen GPU context: creation with its streams and events, the failure texts, the
// synchronisation entries, taking the last error, the decode profile and destruction.
#include "backends/qwen35moe/gpu/q35_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace parvelin::qwen35moe {
namespace {

// Sets the handle back to null after destroying it, so a second call on the same field, such as
// the destructor after a failed profile setup, does nothing.
void destroy_event(hipEvent_t& event) {
  if (event != nullptr) (void)hipEventDestroy(event);
  event = nullptr;
}

void destroy_profile_events(QwenGpuContext& ctx) {
  destroy_event(ctx.profile_token_start);
  destroy_event(ctx.profile_head_done);
  destroy_event(ctx.profile_copy_done);
  // Besides destroying each per-layer event, empties the three lists, so their sizes drop to zero
  // and no stale handle is left behind.
  for (auto* list : {&ctx.profile_route_end, &ctx.profile_experts_end, &ctx.profile_finish_end}) {
    for (hipEvent_t& event : *list) destroy_event(event);
    list->clear();
  }
}

// The events that order the two streams, in the order they are created; on a failure the ones
// already made are left for the context's destructor.
bool create_streams_and_events(QwenGpuContext& ctx) {
  // Non-blocking streams do not wait on the default stream; all ordering between the two is done
  // with the events created below.
  if (hipStreamCreateWithFlags(&ctx.main_stream, hipStreamNonBlocking) != hipSuccess) return false;
  if (hipStreamCreateWithFlags(&ctx.shared_stream, hipStreamNonBlocking) != hipSuccess) {
    return false;
  }
  // Timing is disabled because these events only order work between the streams.
  for (hipEvent_t* event : {&ctx.routing_done, &ctx.shared_input_ready, &ctx.shared_expert_done,
                            &ctx.linear_input_ready, &ctx.linear_side_done}) {
    if (hipEventCreateWithFlags(event, hipEventDisableTiming) != hipSuccess) return false;
  }
  return true;
}

// Profiling is a diagnosis aid: when its events cannot all be had it is simply off.
void create_profile_events(QwenGpuContext& ctx) {
  // Default flags keep timing on, which hipEventElapsedTime needs.
  auto timed = [](hipEvent_t* event) {
    return hipEventCreateWithFlags(event, hipEventDefault) == hipSuccess;
  };
  bool ok = timed(&ctx.profile_token_start) && timed(&ctx.profile_head_done) &&
            timed(&ctx.profile_copy_done);
  // Each layer adds one event to each of the three lists, so two layers give six per-layer events
  // plus the three whole-token ones. The loop stops at the first failure.
  for (uint32_t layer = 0; ok && layer < ctx.shape.layers; ++layer) {
    for (auto* list : {&ctx.profile_route_end, &ctx.profile_experts_end, &ctx.profile_finish_end}) {
      // The null is pushed before creation, so a failed entry holds null, which destroy_event
      // skips.
      list->push_back(nullptr);
      if (!timed(&list->back())) {
        ok = false;
        break;
      }
    }
  }
  // Tears down whatever part was created, leaving every profile handle null and every list empty.
  if (!ok) {
    destroy_profile_events(ctx);
    (void)hipGetLastError();  // the failed creation must not be taken for a later launch's
  }
}

// Milliseconds between two recorded events; 0 when the runtime cannot tell.
double elapsed_ms(hipEvent_t from, hipEvent_t to) {
  float ms = 0;
  if (hipEventElapsedTime(&ms, from, to) != hipSuccess) return 0;
  return ms;
}

}  // namespace

QwenGpuContext::QwenGpuContext(int32_t device_index, const QwenShape& model_shape)
    : shape(model_shape), device(device_index) {}

// Buffers first, then the catalog, the events and the streams that work on them.
QwenGpuContext::~QwenGpuContext() {
  resident_tensors.clear();
  q8_routers.clear();
  layer_state.clear();
  // Only the device memory is freed here; the slots' positions are not changed.
  for (CheckpointSlot& slot : checkpoint_slots) slot.buffer.reset();
  for (auto* buffer :
       {&residual_stream, &normalized_hidden_state, &scratch_a, &scratch_b, &scratch_c, &scratch_d,
        &scratch_e, &shared_output, &selected_weights, &expert_q8_input_scales,
        &expert_q8_intermediate_scales, &q8_input_scales, &logits, &split_gqa_partials}) {
    buffer->reset();
  }
  // Assigning a default PrefillBuffers frees each of its device arrays at once.
  prefill = PrefillBuffers{};
  selected_experts.reset();
  expert_pointers.reset();
  full_expert_table.reset();
  miss_slab.reset();
  expert_q8_input.reset();
  expert_q8_intermediate.reset();
  q8_input.reset();
  last_arriving_gqa_counters.reset();
  // The catalog is released before the streams are destroyed.
  if (catalog != nullptr) kernel_catalog_release(catalog);
  catalog = nullptr;
  destroy_profile_events(*this);
  for (hipEvent_t* event : {&routing_done, &linear_input_ready, &linear_side_done,
                            &shared_input_ready, &shared_expert_done}) {
    destroy_event(*event);
  }
  if (shared_stream != nullptr) (void)hipStreamDestroy(shared_stream);
  if (main_stream != nullptr) (void)hipStreamDestroy(main_stream);
}

int32_t q35_fail(QwenGpuContext& ctx, std::string_view message) {
  // Replaces any earlier message, so only the latest failure is kept until q35_gpu_last_error
  // takes it.
  ctx.last_error.assign(message);
  return -1;
}

int32_t q35_set_hip_error(QwenGpuContext& ctx, std::string_view what, hipError_t code) {
  // Reported here, so the thread's sticky error must not be taken for a later launch's.
  (void)hipGetLastError();
  const char* text = hipGetErrorString(code);
  ctx.last_error.assign(what);
  ctx.last_error += ": ";
  ctx.last_error += text != nullptr ? text : "";
  return -1;
}

bool q35_check_catalog(QwenGpuContext& ctx, CatalogStatus status, std::string_view what) {
  // Status 0 is success; any other value takes the catalog's own text, or " failed" when that text
  // is null or empty.
  if (status == 0) return true;
  const char* text = kernel_catalog_last_error();
  ctx.last_error.assign(what);
  if (text != nullptr && *text != '\0') {
    ctx.last_error += ": ";
    ctx.last_error += text;
  } else {
    ctx.last_error += " failed";
  }
  return false;
}

const ResidentTensor* q35_require_resident(QwenGpuContext& ctx, std::string_view name) {
  // The map is keyed by std::string, so the view is copied for the lookup.
  const auto it = ctx.resident_tensors.find(std::string(name));
  if (it != ctx.resident_tensors.end()) return &it->second;
  q35_fail(ctx, std::string("resident tensor was not uploaded: ").append(name));
  return nullptr;
}

void q35_add_decode_profile(QwenGpuContext& ctx) {
  if (!ctx.profiling_token) return;
  ctx.profiling_token = false;
  float compute = 0;
  float copy = 0;
  // If either whole-token time cannot be read, the token is not counted at all, which keeps the
  // sums and profile_tokens in step. A per-layer time that cannot be read adds 0 instead.
  if (hipEventElapsedTime(&compute, ctx.profile_token_start, ctx.profile_head_done) != hipSuccess ||
      hipEventElapsedTime(&copy, ctx.profile_head_done, ctx.profile_copy_done) != hipSuccess) {
    return;
  }
  ctx.profile_tokens += 1;
  ctx.compute_ms += compute;
  ctx.copy_ms += copy;
  for (uint32_t l = 0; l < ctx.shape.layers; ++l) {
    // A layer's route phase starts where the previous layer's finish phase ended. For example,
    // layer 2's route time runs from profile_finish_end[1] to profile_route_end[2], and layer 0's
    // starts at the token start.
    const hipEvent_t start = l == 0 ? ctx.profile_token_start : ctx.profile_finish_end[l - 1];
    const double route = elapsed_ms(start, ctx.profile_route_end[l]);
    ctx.route_ms += route;
    (ctx.shape.is_full_attention(l) ? ctx.full_route_ms : ctx.linear_route_ms) += route;
    ctx.expert_ms += elapsed_ms(ctx.profile_route_end[l], ctx.profile_experts_end[l]);
    ctx.finish_ms += elapsed_ms(ctx.profile_experts_end[l], ctx.profile_finish_end[l]);
  }
  // The head phase runs from the last layer's finish to the head event; the check avoids indexing
  // with layers - 1 when there are no layers.
  if (ctx.shape.layers > 0) {
    ctx.head_ms += elapsed_ms(ctx.profile_finish_end[ctx.shape.layers - 1], ctx.profile_head_done);
  }
}

std::string q35_decode_profile_line(const QwenGpuContext& ctx) {
  // The sums are divided by the token count to give per-token averages. q35_gpu_destroy calls this
  // only when profile_tokens is non-zero.
  const double n = static_cast<double>(ctx.profile_tokens);
  char line[512];
  std::snprintf(line, sizeof line,
                "GPU: Qwen decode profile tokens=%llu route_ms=%.3f full_route_ms=%.3f "
                "linear_route_ms=%.3f expert_ms=%.3f finish_ms=%.3f head_ms=%.3f compute_ms=%.3f "
                "copy_ms=%.3f total_ms=%.3f\n",
                static_cast<unsigned long long>(ctx.profile_tokens), ctx.route_ms / n,
                ctx.full_route_ms / n, ctx.linear_route_ms / n, ctx.expert_ms / n,
                ctx.finish_ms / n, ctx.head_ms / n, ctx.compute_ms / n, ctx.copy_ms / n,
                (ctx.compute_ms + ctx.copy_ms) / n);
  return line;
}

QwenGpuContext* create_qwen_gpu_context(int32_t device, const QwenShape& shape) {
  try {
    // The device is selected before any stream or event is made, so they belong to it.
    if (hipSetDevice(device) != hipSuccess) return nullptr;
    // The unique_ptr deletes the context on every early return, and its destructor frees any
    // streams or events already created.
    std::unique_ptr<QwenGpuContext> ctx(new (std::nothrow) QwenGpuContext(device, shape));
    if (ctx == nullptr) return nullptr;
    if (!create_streams_and_events(*ctx)) {
      (void)hipGetLastError();
      return nullptr;
    }
    // Set to anything, the empty text included, turns profiling on.
    if (std::getenv("PARVELIN_QWEN_PROFILE") != nullptr) create_profile_events(*ctx);
    // Ownership passes to the caller, who ends the context with q35_gpu_destroy.
    return ctx.release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace parvelin::qwen35moe

using namespace parvelin::qwen35moe;

extern "C" QwenGpuContext* q35_gpu_create(int32_t device) {
  return create_qwen_gpu_context(device, parvelin::qwen35moe::kQwenShape);
}

extern "C" void q35_gpu_destroy(QwenGpuContext* ctx) {
  if (ctx == nullptr) return;
  // Both streams are drained before delete, so no queued work still uses buffers the destructor
  // frees.
  if (hipSetDevice(ctx->device) == hipSuccess && ctx->main_stream != nullptr) {
    (void)hipStreamSynchronize(ctx->main_stream);
  }
  if (ctx->shared_stream != nullptr) (void)hipStreamSynchronize(ctx->shared_stream);
  if (ctx->profile_tokens != 0) {
    try {
      const std::string line = q35_decode_profile_line(*ctx);
      std::fputs(line.c_str(), stderr);
    } catch (...) {
    }
  }
  delete ctx;
}

extern "C" int32_t q35_gpu_synchronize(QwenGpuContext* ctx) {
  return q35_entry(ctx, [](QwenGpuContext& c) {
    if (c.main_stream == nullptr) return q35_fail(c, "invalid Qwen synchronization call");
    // Both streams are synchronized before either result is checked, so a main-stream failure
    // still waits for the shared stream; the main error is reported first.
    const hipError_t main = hipStreamSynchronize(c.main_stream);
    const hipError_t shared =
        c.shared_stream != nullptr ? hipStreamSynchronize(c.shared_stream) : hipSuccess;
    if (main != hipSuccess) return q35_set_hip_error(c, "Qwen synchronization", main);
    if (shared != hipSuccess)
      return q35_set_hip_error(c, "Qwen shared-stream synchronization", shared);
    return 0;
  });
}

extern "C" int32_t q35_gpu_synchronize_main(QwenGpuContext* ctx) {
  return q35_entry(ctx, [](QwenGpuContext& c) {
    if (c.main_stream == nullptr)
      return q35_fail(c, "invalid Qwen main-stream synchronization call");
    if (hipError_t e = hipStreamSynchronize(c.main_stream); e != hipSuccess) {
      return q35_set_hip_error(c, "Qwen main-stream synchronization", e);
    }
    return 0;
  });
}

extern "C" int32_t q35_gpu_last_error(QwenGpuContext* ctx, char* buffer, uint64_t size) {
  // Returns 0 when nothing is pending. Otherwise it returns -1 and clears the message, even when
  // no buffer is given to copy it into.
  if (ctx == nullptr || ctx->last_error.empty()) return 0;
  if (buffer != nullptr && size != 0) {
    // At most size - 1 bytes are copied to leave room for the terminator. For example, a
    // 30-character message with size 16 copies 15 characters and then a NUL.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(ctx->last_error.size(), size - 1));
    std::memcpy(buffer, ctx->last_error.data(), n);
    buffer[n] = '\0';
  }
  ctx->last_error.clear();
  return -1;
}
