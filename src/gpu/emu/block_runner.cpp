// The per-worker fiber scheduler. Every GPU thread of a block is a fiber on one worker thread;
// a fiber runs until it finishes or reaches a barrier or wave collective, which suspends it
// until its whole block (barrier) or wave (collective) has arrived. A thread that finishes
// without suspending hands its stack straight to the next one, so kernels without barriers
// or shuffles cost one stack switch per thread and touch a single stack.
#include "gpu/emu/block_runner.h"

#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/emu/fiber_stack.h"
#include "gpu/emu/kernel_language.h"

namespace parvelin::emu::detail {

thread_local ThreadCoords coords __attribute__((tls_model("initial-exec")));

namespace {

namespace ctx = boost::context::detail;

enum class LaneState : uint8_t { Ready, Running, AtBarrier, AtWave, Done, Abandoned };

struct Site {
  const char* file = "";
  uint32_t line = 0;
};

bool same_site(const Site& a, const Site& b) {
  return a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

std::string site_text(const Site& site) {
  return std::string(site.file) + ":" + std::to_string(site.line);
}

std::string coords_text(const dim3& d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

const char* op_name(WaveOp op) {
  switch (op) {
    case WaveOp::Shfl:
      return "__shfl";
    case WaveOp::ShflXor:
      return "__shfl_xor";
    case WaveOp::ShflUp:
      return "__shfl_up";
    case WaveOp::ShflDown:
      return "__shfl_down";
    case WaveOp::Ballot:
      return "__ballot";
    case WaveOp::Any:
      return "__any";
    case WaveOp::All:
      return "__all";
  }
  return "wave collective";
}

struct Lane {
  ctx::fcontext_t context = nullptr;
  FiberStack stack;
  bool started = false;
  LaneState state = LaneState::Ready;
  dim3 thread_idx;
  uint32_t index = 0;
  // The collective the lane waits at.
  Site site;
  WaveOp op = WaveOp::Shfl;
  int operand = 0;
  int width = 0;
  uint64_t value = 0;
  uint64_t result = 0;
};

// Source lane (index within the wave) of a shuffle, or the lane itself when the source lies
// outside its segment, as the device's permute does.
uint32_t shuffle_source(WaveOp op, uint32_t self, int operand, int width) {
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t segment = self & ~(w - 1u);
  switch (op) {
    case WaveOp::Shfl:
      return segment + (static_cast<uint32_t>(operand) & (w - 1u));
    case WaveOp::ShflXor: {
      const uint32_t target = self ^ static_cast<uint32_t>(operand);
      return target >= segment + w ? self : target;
    }
    case WaveOp::ShflUp: {
      const int64_t target = static_cast<int64_t>(self) - operand;
      return target < static_cast<int64_t>(segment) ? self : static_cast<uint32_t>(target);
    }
    case WaveOp::ShflDown: {
      const int64_t offset = static_cast<int64_t>(self & (w - 1u)) + operand;
      return offset >= width ? self : self + static_cast<uint32_t>(operand);
    }
    default:
      return self;
  }
}

class BlockRunner {
 public:
  BlockRunner()
      : dynamic_shared_(static_cast<std::byte*>(std::aligned_alloc(256, kSharedMemoryLimit))) {}
  ~BlockRunner() { std::free(dynamic_shared_); }
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  bool run(const LaunchRequest& request, dim3 block_idx, std::string& fault);
  void barrier(const std::source_location& where);
  uint64_t wave(WaveOp op, uint64_t value, int operand, int width,
                const std::source_location& where);
  void* dynamic_shared() { return dynamic_shared_; }

 private:
  static void lane_entry(ctx::transfer_t transfer);
  void prepare(const LaunchRequest& request, dim3 block_idx);
  void resume(Lane& lane);
  void yield();
  [[noreturn]] void abandon();
  void push_ready(uint32_t index);
  void compute_wave(uint32_t base, uint32_t count);
  void release_wave(uint32_t base, uint32_t count, const Lane& me);
  void check_wave(uint32_t base, uint32_t count, const Lane& me);
  std::string describe_stall() const;
  void finish_block();

  const LaunchRequest* request_ = nullptr;
  uint32_t threads_ = 0;
  std::vector<Lane> lanes_;
  std::vector<uint32_t> ready_;  // ring of lane indices; a lane is queued at most once
  size_t ready_head_ = 0;
  size_t ready_count_ = 0;
  uint32_t barrier_arrived_ = 0;
  std::vector<uint32_t> wave_arrived_;
  uint32_t live_ = 0;
  Lane* current_ = nullptr;
  ctx::fcontext_t scheduler_ = nullptr;
  std::string fault_;
  FiberStackPool stacks_;
  std::byte* dynamic_shared_;
};

thread_local BlockRunner* active_runner = nullptr;

BlockRunner& runner_of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

void BlockRunner::lane_entry(ctx::transfer_t transfer) {
  auto* self = static_cast<BlockRunner*>(transfer.data);
  self->scheduler_ = transfer.fctx;
  self->request_->run_thread(self->request_->frame);
  self->current_->state = LaneState::Done;
  ctx::jump_fcontext(self->scheduler_, nullptr);
  std::abort();  // a finished lane is never resumed
}

void BlockRunner::prepare(const LaunchRequest& request, dim3 block_idx) {
  request_ = &request;
  const dim3 block = request.block;
  threads_ = block.x * block.y * block.z;
  coords.block_idx = block_idx;
  coords.block_dim = block;
  coords.grid_dim = request.grid;
  if (lanes_.size() < threads_) lanes_.resize(threads_);
  if (ready_.size() < threads_) ready_.resize(threads_);
  uint32_t i = 0;
  for (uint32_t z = 0; z < block.z; ++z) {
    for (uint32_t y = 0; y < block.y; ++y) {
      for (uint32_t x = 0; x < block.x; ++x, ++i) {
        Lane& lane = lanes_[i];
        lane.started = false;
        lane.state = LaneState::Ready;
        lane.thread_idx = dim3(x, y, z);
        lane.index = i;
        ready_[i] = i;
      }
    }
  }
  ready_head_ = 0;
  ready_count_ = threads_;
  barrier_arrived_ = 0;
  wave_arrived_.assign((threads_ + kWaveSize - 1) / kWaveSize, 0);
  live_ = threads_;
  fault_.clear();
}

bool BlockRunner::run(const LaunchRequest& request, dim3 block_idx, std::string& fault) {
  prepare(request, block_idx);
  BlockRunner* outer = active_runner;
  active_runner = this;
  while (ready_count_ > 0 && fault_.empty()) {
    const uint32_t index = ready_[ready_head_];
    ready_head_ = (ready_head_ + 1) % threads_;
    --ready_count_;
    resume(lanes_[index]);
  }
  if (fault_.empty() && live_ > 0) fault_ = describe_stall();
  finish_block();
  active_runner = outer;
  if (fault_.empty()) return true;
  fault = "block " + coords_text(block_idx) + ": " + fault_;
  return false;
}

void BlockRunner::resume(Lane& lane) {
  coords.thread_idx = lane.thread_idx;
  coords.lane = lane.index % kWaveSize;
  current_ = &lane;
  if (!lane.started) {
    lane.stack = stacks_.acquire();
    lane.context = ctx::make_fcontext(lane.stack.top, lane.stack.usable_bytes, &lane_entry);
    lane.started = true;
  }
  lane.state = LaneState::Running;
  const ctx::transfer_t back = ctx::jump_fcontext(lane.context, this);
  lane.context = back.fctx;
  if (lane.state == LaneState::Done) {
    stacks_.release(lane.stack);
    --live_;
  }
}

// Suspended lanes of a failed block are dropped without unwinding: kernels hold no resources
// that need it, and their stacks go back to the pool.
void BlockRunner::finish_block() {
  for (uint32_t i = 0; i < threads_; ++i) {
    Lane& lane = lanes_[i];
    if (lane.started && lane.state != LaneState::Done) {
      stacks_.release(lane.stack);
      lane.state = LaneState::Done;
    }
  }
  ready_count_ = 0;
  current_ = nullptr;
}

void BlockRunner::yield() {
  const ctx::transfer_t back = ctx::jump_fcontext(scheduler_, nullptr);
  scheduler_ = back.fctx;
}

void BlockRunner::abandon() {
  current_->state = LaneState::Abandoned;
  ctx::jump_fcontext(scheduler_, nullptr);
  std::abort();  // an abandoned lane is never resumed
}

void BlockRunner::push_ready(uint32_t index) {
  ready_[(ready_head_ + ready_count_) % threads_] = index;
  ++ready_count_;
}

void BlockRunner::barrier(const std::source_location& where) {
  if (threads_ == 1) return;
  Lane& me = *current_;
  me.site = Site{where.file_name(), where.line()};
  me.state = LaneState::AtBarrier;
  if (++barrier_arrived_ < threads_) {
    yield();
    return;
  }
  barrier_arrived_ = 0;
  for (uint32_t i = 0; i < threads_; ++i) {
    if (!same_site(lanes_[i].site, me.site)) {
      fault_ = "threads wait at different barriers: " + site_text(lanes_[i].site) + " and " +
               site_text(me.site);
      abandon();
    }
  }
  for (uint32_t i = 0; i < threads_; ++i) {
    if (i == me.index) continue;
    lanes_[i].state = LaneState::Ready;
    push_ready(i);
  }
  me.state = LaneState::Running;
}

uint64_t BlockRunner::wave(WaveOp op, uint64_t value, int operand, int width,
                           const std::source_location& where) {
  Lane& me = *current_;
  me.site = Site{where.file_name(), where.line()};
  if (width <= 0 || width > static_cast<int>(kWaveSize) || (width & (width - 1)) != 0) {
    fault_ = std::string(op_name(op)) + " at " + site_text(me.site) + ": width " +
             std::to_string(width) + " is not a power of two up to 32";
    abandon();
  }
  me.op = op;
  me.value = value;
  me.operand = operand;
  me.width = width;
  const uint32_t wave_index = me.index / kWaveSize;
  const uint32_t base = wave_index * kWaveSize;
  const uint32_t count = std::min(kWaveSize, threads_ - base);
  if (count > 1) {
    me.state = LaneState::AtWave;
    if (++wave_arrived_[wave_index] < count) {
      yield();
      return me.result;
    }
    wave_arrived_[wave_index] = 0;
    check_wave(base, count, me);
  }
  compute_wave(base, count);
  release_wave(base, count, me);
  return me.result;
}

void BlockRunner::check_wave(uint32_t base, uint32_t count, const Lane& me) {
  for (uint32_t i = base; i < base + count; ++i) {
    const Lane& lane = lanes_[i];
    if (lane.op != me.op || !same_site(lane.site, me.site)) {
      fault_ = "lanes of wave " + std::to_string(base / kWaveSize) +
               " meet at different collectives: " + op_name(lane.op) + " at " +
               site_text(lane.site) + " and " + op_name(me.op) + " at " + site_text(me.site);
      abandon();
    }
    if (lane.width != me.width) {
      fault_ = std::string(op_name(me.op)) + " at " + site_text(me.site) +
               ": lanes disagree on the width";
      abandon();
    }
  }
}

void BlockRunner::compute_wave(uint32_t base, uint32_t count) {
  const WaveOp op = lanes_[base].op;
  if (op == WaveOp::Ballot || op == WaveOp::Any || op == WaveOp::All) {
    uint64_t mask = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (lanes_[base + i].value != 0) mask |= uint64_t{1} << i;
    }
    const uint64_t all_lanes = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1u;
    const uint64_t result = op == WaveOp::Ballot ? mask
                            : op == WaveOp::Any  ? (mask != 0 ? 1u : 0u)
                                                 : (mask == all_lanes ? 1u : 0u);
    for (uint32_t i = 0; i < count; ++i) lanes_[base + i].result = result;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Lane& lane = lanes_[base + i];
    uint32_t source = shuffle_source(lane.op, i, lane.operand, lane.width);
    if (source >= count) source = i;  // beyond the block's last thread
    lane.result = lanes_[base + source].value;
  }
}

void BlockRunner::release_wave(uint32_t base, uint32_t count, const Lane& me) {
  for (uint32_t i = base; i < base + count; ++i) {
    if (i == me.index) continue;
    lanes_[i].state = LaneState::Ready;
    push_ready(i);
  }
  current_->state = LaneState::Running;
}

std::string BlockRunner::describe_stall() const {
  for (uint32_t w = 0; w < wave_arrived_.size(); ++w) {
    if (wave_arrived_[w] == 0) continue;
    const uint32_t base = w * kWaveSize;
    const uint32_t count = std::min(kWaveSize, threads_ - base);
    for (uint32_t i = base; i < base + count; ++i) {
      if (lanes_[i].state != LaneState::AtWave) continue;
      return std::string(op_name(lanes_[i].op)) + " at " + site_text(lanes_[i].site) +
             " reached by " + std::to_string(wave_arrived_[w]) + " of " + std::to_string(count) +
             " lanes of wave " + std::to_string(w);
    }
  }
  for (uint32_t i = 0; i < threads_; ++i) {
    if (lanes_[i].state != LaneState::AtBarrier) continue;
    return "barrier at " + site_text(lanes_[i].site) + " reached by " +
           std::to_string(barrier_arrived_) + " of " + std::to_string(threads_) + " threads";
  }
  return "threads stopped without finishing";
}

}  // namespace

bool run_block(const LaunchRequest& request, dim3 block_idx, std::string& fault) {
  return runner_of_this_thread().run(request, block_idx, fault);
}

void* dynamic_shared_memory() {
  return active_runner != nullptr ? active_runner->dynamic_shared() : nullptr;
}

void block_barrier(const std::source_location& site) {
  if (active_runner != nullptr) active_runner->barrier(site);
}

uint64_t wave_collective(WaveOp op, uint64_t value, int operand, int width,
                         const std::source_location& site) {
  if (active_runner == nullptr) return value;
  return active_runner->wave(op, value, operand, width, site);
}

}  // namespace parvelin::emu::detail
