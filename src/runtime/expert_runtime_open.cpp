#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"
#include "runtime/expert_runtime.h"
#include "runtime/runtime_settings.h"

namespace parvelin::runtime {
namespace {

std::string str(uint64_t v) { return std::to_string(v); }

// Where each logical layer's experts start; every row must share one stride and lie inside the
// file.
RuntimeResult<std::vector<std::optional<LayerSpan>>> layer_spans_of(const ExpertStore& store,
                                                                    uint64_t stride,
                                                                    uint64_t file_size) {
  uint32_t largest = 0;
  for (const SlabRow& row : store.rows) {
    // Checked before the table is sized from it: a damaged number must not reserve gigabytes.
    if (row.logical_layer >= kMaxLogicalLayers) {
      return runtime_fail(kCodeStore, "expert runtime: logical layer " + str(row.logical_layer) +
                                          " exceeds the supported " + str(kMaxLogicalLayers) +
                                          " layers");
    }
    largest = std::max(largest, row.logical_layer);
  }
  std::vector<std::optional<LayerSpan>> spans(size_t{largest} + 1);
  for (const SlabRow& row : store.rows) {
    const std::string layer = str(row.logical_layer);
    const uint64_t row_stride = store.effective_stride(row);
    if (row_stride != stride) {
      return runtime_fail(kCodeStore, "expert runtime: logical layer " + layer + " has stride " +
                                          str(row_stride) + ", expected " + str(stride));
    }
    uint64_t end = 0;
    if (__builtin_mul_overflow(uint64_t{row.n_experts}, row_stride, &end) ||
        __builtin_add_overflow(end, row.data_offset, &end)) {
      return runtime_fail(kCodeStore,
                          "expert runtime: logical layer " + layer + " byte range overflows");
    }
    if (end > file_size) {
      return runtime_fail(kCodeStore, "expert runtime: logical layer " + layer + " ends at " +
                                          str(end) + ", beyond file size " + str(file_size));
    }
    auto& span = spans[row.logical_layer];
    if (span) return runtime_fail(kCodeStore, "expert runtime: duplicate logical layer " + layer);
    span = LayerSpan{row.data_offset, row.n_experts};
  }
  return spans;
}

}  // namespace

ExpertRuntime::~ExpertRuntime() {
  // Leases go back before the cache handle is released, which stops the load threads.
  if (cache_) cache_->held_leases.clear();
  cache_.reset();
}

RuntimeResult<std::unique_ptr<ExpertRuntime>> ExpertRuntime::open_expert_source(
    const std::string& path) {
  auto store = open_expert_store_mapped(path);
  if (!store) return runtime_fail(kCodeStore, store.error().message());
  const bool direct = direct_source_setting();
  if (store->rows.empty()) return runtime_fail(kCodeStore, "expert runtime: model has no MoE rows");
  const uint64_t stride = store->effective_stride(store->rows.front());
  if (stride == 0) return runtime_fail(kCodeStore, "expert runtime: expert stride is zero");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return runtime_fail(kCodeStore, "stat " + path + ": " + os_error_text(errno));
  }
  const auto file_size = static_cast<uint64_t>(info.st_size);
  auto spans = layer_spans_of(*store, stride, file_size);
  if (!spans) return unexpected(std::move(spans).error());
  auto source = io::open_backing_file(path, file_size, direct);
  if (!source) return runtime_fail(kCodeRead, "expert runtime: " + source.error().message);

  std::unique_ptr<ExpertRuntime> runtime(new ExpertRuntime());
  runtime->staging_buffers_.resize(kStagingBuffers);
  for (io::AlignedBuffer& buffer : runtime->staging_buffers_) {
    auto ptr = io::staging_buffer_for(buffer, stride);
    if (!ptr) return runtime_fail(kCodeRead, "expert runtime: " + ptr.error().message);
    runtime->staging_ptrs_.push_back(*ptr);
  }
  runtime->path_ = path;
  runtime->moe_rows_ = static_cast<uint32_t>(store->rows.size());
  runtime->store_ = std::move(*store);
  runtime->layer_spans_ = std::move(*spans);
  runtime->source_ = std::move(*source);
  runtime->expert_stride_ = stride;
  runtime->car_ = car::read_car_settings();
  return runtime;
}

RuntimeResult<StoreRowInfo> ExpertRuntime::store_row(uint64_t row) const {
  if (row >= moe_rows_) {
    return runtime_fail(kCodeArgument, "expert runtime: invalid store row " + str(row));
  }
  const SlabRow& r = store_.rows[row];
  return StoreRowInfo{r.logical_layer, r.n_experts, store_.effective_stride(r),
                      r.aux_24,        r.aux_32,    r.aux_40,
                      r.gate_type,     r.up_type,   r.down_type,
                      r.layer_flags};
}

}  // namespace parvelin::runtime
