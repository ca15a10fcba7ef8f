// The per-worker scheduler of GPU threads. All threads of a block run on one worker thread.
// A thread starts as a plain call on the scheduler's stack; only when it reaches a barrier or
// wave collective that others have not reached yet does it become a fiber: it keeps the stack
// it runs on, and the scheduler moves to a fresh pooled stack to run the other threads. So a
// kernel without collectives costs one function call per thread, and a suspended thread is
// resumed by a stack switch once its block (barrier) or wave (collective) has caught up.
//
// Faults end the block: every suspended thread is resumed once more and unwinds through an
// internal exception back to where it started, so no frame and no stack is left behind.
#include "gpu/emu/block_runner.h"

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/emu/fiber_stack.h"
#include "gpu/emu/kernel_language.h"
#include "gpu/emu/sanitizer_fibers.h"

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
    case WaveOp::ReduceSumF32:
    case WaveOp::ReduceSumI32:
      return "wave_reduce_sum";
    case WaveOp::ReduceMaxF32:
      return "wave_reduce_max";
  }
  return "wave collective";
}

// The stack a thread started on: the worker's own (home) stack or a pooled one.
struct HostStack {
  FiberStack stack;
  bool home = true;
};

struct Lane {
  ctx::fcontext_t context = nullptr;  // where a suspended lane continues
  HostStack host;
  bool migrated = false;  // suspended at least once: its host stack is no scheduler's any more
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

// Unwinds a lane that must not continue (a fault ended its block).
struct LaneAbort {};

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
  // Returns how many threads of the block passed a non-zero predicate.
  int barrier(int predicate, CallSite where);
  uint64_t wave(WaveOp op, uint64_t value, int operand, int width, CallSite where);
  void* dynamic_shared() { return dynamic_shared_; }

 private:
  // What a lane tells the scheduler when it switches back to it.
  enum class Back { Suspended, StackIdle };

  static void scheduler_entry(ctx::transfer_t transfer);
  // Every stack switch goes through one of these so that sanitizers, when built in, follow it.
  // |from| is the stack running now; leave_stack is for a pooled stack that is never resumed.
  ctx::transfer_t switch_stack(ctx::fcontext_t to, void* data, const HostStack& from,
                               const HostStack& target);
  [[noreturn, gnu::noinline]] void leave_stack(ctx::fcontext_t to, void* data,
                                               const HostStack& target);
  void arrived(void* saved);
  StackBounds bounds_of(const HostStack& stack) const;
  void* race_fiber_of(const HostStack& stack) const {
    return stack.home ? home_race_fiber_ : stack.stack.race_fiber;
  }
  void prepare(const LaunchRequest& request, dim3 block_idx);
  void schedule();
  bool start_direct(Lane& lane);
  Lane& next_unstarted();
  void resume(Lane& lane);
  Lane* hand_over_target();
  void took_over(Lane& from, ctx::fcontext_t where);
  void enter(Lane& lane);
  void suspend();
  [[noreturn]] void fail(std::string message);
  void end_block();
  void push_ready(uint32_t index);
  void release_lanes(uint32_t first, uint32_t count, const Lane& me);
  // Out of line: only the last lane to arrive runs them, and keeping their locals out of the
  // collectives' frames keeps the frames a resumed lane touches small.
  [[gnu::noinline]] void compute_wave(uint32_t base, uint32_t count);
  [[gnu::noinline]] void check_wave(uint32_t base, uint32_t count, const Lane& me);
  [[gnu::noinline, gnu::cold]] void fail_width(WaveOp op, int width, const Site& site);
  [[gnu::noinline, gnu::cold]] void fail_barrier_sites(const Site& a, const Site& b);
  std::string describe_stall() const;

  const LaunchRequest* request_ = nullptr;
  uint32_t threads_ = 0;
  std::vector<Lane> lanes_;
  std::vector<uint32_t> ready_;  // released lanes, last in first out; each queued at most once
  uint32_t unstarted_ = 0;       // lanes [unstarted_, threads_) have not run yet
  uint32_t barrier_arrived_ = 0;
  std::vector<uint32_t> wave_arrived_;
  uint32_t live_ = 0;
  Lane* current_ = nullptr;
  HostStack scheduler_stack_;            // where the scheduler runs now
  ctx::fcontext_t scheduler_ = nullptr;  // the scheduler, seen from a lane it resumed
  ctx::fcontext_t home_ = nullptr;       // the worker's stack, once the scheduler left it
  FiberStack new_scheduler_stack_;       // handed to scheduler_entry
  FiberStack retired_scheduler_stack_;   // handed to the home stack at the end
  Back back_ = Back::Suspended;
  bool aborting_ = false;
  std::string fault_;
  // The worker's own stack as the sanitizers know it: learnt when it is first left.
  StackBounds home_bounds_;
  void* home_race_fiber_ = nullptr;
  bool leaving_home_ = false;
  FiberStackPool stacks_;
  std::byte* dynamic_shared_;
};

// Initial-exec: the emulator is loaded at start-up, and collectives read this on every call.
thread_local BlockRunner* active_runner __attribute__((tls_model("initial-exec"))) = nullptr;

BlockRunner& runner_of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

void BlockRunner::prepare(const LaunchRequest& request, dim3 block_idx) {
  request_ = &request;
  const dim3 block = request.block;
  threads_ = block.x * block.y * block.z;
  coords.block_idx = block_idx;
  coords.block_dim = block;
  coords.grid_dim = request.grid;
  if (lanes_.size() < threads_) lanes_.resize(threads_);
  ready_.clear();
  unstarted_ = 0;
  barrier_arrived_ = 0;
  wave_arrived_.assign((threads_ + kWaveSize - 1) / kWaveSize, 0);
  live_ = threads_;
  scheduler_stack_ = HostStack{};
  home_ = nullptr;
  aborting_ = false;
  fault_.clear();
}

bool BlockRunner::run(const LaunchRequest& request, dim3 block_idx, std::string& fault) {
  prepare(request, block_idx);
  home_race_fiber_ = current_race_fiber();
  active_runner = this;
  schedule();  // returns on the worker's own stack once every lane has ended
  active_runner = nullptr;
  current_ = nullptr;
  if (fault_.empty()) return true;
  fault = "block " + coords_text(block_idx) + ": " + fault_;
  return false;
}

// Lanes released from a barrier or collective run before lanes that have not started, so a
// wave finishes before the next one starts and few stacks are in use at a time.
void BlockRunner::schedule() {
  while (fault_.empty()) {
    if (!ready_.empty()) {
      Lane& lane = lanes_[ready_.back()];
      ready_.pop_back();
      resume(lane);
    } else if (unstarted_ < threads_) {
      if (start_direct(next_unstarted())) return;  // home stack, resumed after the block ended
    } else {
      break;
    }
  }
  end_block();
}

Lane& BlockRunner::next_unstarted() {
  const uint32_t i = unstarted_++;
  Lane& lane = lanes_[i];
  lane.index = i;
  lane.migrated = false;
  const dim3 block = request_->block;
  if (block.y == 1 && block.z == 1) {
    lane.thread_idx = dim3(i, 0, 0);
  } else {
    const uint32_t rest = i / block.x;
    lane.thread_idx = dim3(i % block.x, rest % block.y, rest / block.y);
  }
  coords.thread_idx = lane.thread_idx;
  return lane;
}

void BlockRunner::enter(Lane& lane) {
  coords.thread_idx = lane.thread_idx;
  coords.lane = lane.index % kWaveSize;
  current_ = &lane;
  lane.state = LaneState::Running;
}

// Runs a lane as a call on the scheduler's stack. Returns true only on the home stack when it
// is resumed after the block ended on another stack.
bool BlockRunner::start_direct(Lane& lane) {
  lane.host = scheduler_stack_;
  coords.lane = lane.index % kWaveSize;  // next_unstarted() has set the thread's coordinates
  current_ = &lane;
  lane.state = LaneState::Running;
  try {
    request_->run_thread(request_->frame);
  } catch (const LaneAbort&) {
  }
  lane.state = LaneState::Done;
  --live_;
  if (!lane.migrated) return false;
  // The scheduler moved on while this lane was suspended, so this stack is no one's now: whoever
  // runs next gives it back. That is the next released lane when there is one, sparing a switch
  // through the scheduler; a block that failed goes back to the scheduler to unwind.
  back_ = Back::StackIdle;
  ctx::fcontext_t to = scheduler_;
  const HostStack* target = &scheduler_stack_;
  if (Lane* next = hand_over_target()) {
    to = next->context;
    target = &next->host;
  }
  if (!lane.host.home) leave_stack(to, &lane, *target);
  switch_stack(to, &lane, lane.host, *target);
  // Only the home stack is ever resumed again, when the block is over.
  stacks_.release(retired_scheduler_stack_);
  scheduler_stack_ = HostStack{};
  return true;
}

void BlockRunner::scheduler_entry(ctx::transfer_t transfer) {
  auto* self = static_cast<BlockRunner*>(transfer.data);
  self->arrived(nullptr);
  self->current_->context = transfer.fctx;
  self->scheduler_stack_ = HostStack{self->new_scheduler_stack_, false};
  self->schedule();
  std::abort();  // schedule() on a pooled stack ends by switching to the home stack
}

// Switches to a suspended lane; returns when some lane switches back to the scheduler (lanes
// may hand over to each other in between).
void BlockRunner::resume(Lane& lane) {
  enter(lane);
  const ctx::transfer_t back = switch_stack(lane.context, nullptr, scheduler_stack_, lane.host);
  took_over(*static_cast<Lane*>(back.data), back.fctx);
}

// The released lane a parking or ending lane switches to directly, entered and taken off the
// ready list; none while a failed block unwinds, which only the scheduler drives.
Lane* BlockRunner::hand_over_target() {
  if (aborting_ || !fault_.empty() || ready_.empty()) return nullptr;
  Lane& next = lanes_[ready_.back()];
  ready_.pop_back();
  enter(next);
  return &next;
}

// Runs on the stack that just got control from |from|: a lane that parked continues at |where|
// later; a lane that ended left its stack behind, to be given back (or, the worker's own stack,
// to be returned to when the block is over).
void BlockRunner::took_over(Lane& from, ctx::fcontext_t where) {
  if (back_ == Back::Suspended) {
    from.context = where;
    return;
  }
  back_ = Back::Suspended;
  if (from.host.home) {
    home_ = where;
  } else {
    stacks_.release(from.host.stack);
  }
}

// Parks the running lane until the scheduler or another lane resumes it. A lane that parks
// hands over straight to the next runnable suspended lane, sparing a switch to the scheduler.
void BlockRunner::suspend() {
  Lane& lane = *current_;
  ctx::transfer_t back;
  if (!lane.migrated) {
    // The lane runs on the scheduler's own stack: the scheduler continues on a fresh one.
    lane.migrated = true;
    new_scheduler_stack_ = stacks_.acquire();
    const ctx::fcontext_t fresh = ctx::make_fcontext(
        new_scheduler_stack_.top, new_scheduler_stack_.usable_bytes, &scheduler_entry);
    back = switch_stack(fresh, this, lane.host, HostStack{new_scheduler_stack_, false});
  } else if (Lane* next = hand_over_target()) {
    back_ = Back::Suspended;
    back = switch_stack(next->context, &lane, lane.host, next->host);
  } else {
    back_ = Back::Suspended;
    back = switch_stack(scheduler_, &lane, lane.host, scheduler_stack_);
  }
  if (back.data == nullptr) {
    scheduler_ = back.fctx;  // resumed by the scheduler
  } else {
    took_over(*static_cast<Lane*>(back.data), back.fctx);  // resumed by a lane that parked or ended
  }
  if (aborting_) throw LaneAbort{};
}

void BlockRunner::fail(std::string message) {
  if (fault_.empty()) fault_ = std::move(message);
  throw LaneAbort{};
}

// Runs on the scheduler's current stack once no lane can run: unwinds the suspended lanes of
// a failed block, then returns to the home stack.
void BlockRunner::end_block() {
  if (fault_.empty() && live_ > 0) fault_ = describe_stall();
  aborting_ = true;
  for (uint32_t i = 0; i < threads_; ++i) {
    Lane& lane = lanes_[i];
    if (i < unstarted_ && lane.state != LaneState::Done) resume(lane);
  }
  aborting_ = false;
  ready_.clear();
  if (scheduler_stack_.home) return;
  retired_scheduler_stack_ = scheduler_stack_.stack;
  leave_stack(home_, nullptr, HostStack{});  // released by the home stack and never resumed
}

ctx::transfer_t BlockRunner::switch_stack(ctx::fcontext_t to, void* data, const HostStack& from,
                                          const HostStack& target) {
  void* saved = nullptr;
  leaving_home_ = from.home;
  start_stack_switch(&saved, bounds_of(target), race_fiber_of(target));
  const ctx::transfer_t back = ctx::jump_fcontext(to, data);
  arrived(saved);
  return back;
}

// Telling the address sanitizer that this stack is done drops its frames' shadow copies at once,
// so nothing here may touch a local after that: out of line, no result kept.
void BlockRunner::leave_stack(ctx::fcontext_t to, void* data, const HostStack& target) {
  leaving_home_ = false;
  start_stack_switch(nullptr, bounds_of(target), race_fiber_of(target));
  ctx::jump_fcontext(to, data);
  std::abort();
}

void BlockRunner::arrived(void* saved) {
  const StackBounds left = finish_stack_switch(saved);
  if (leaving_home_) home_bounds_ = left;
}

StackBounds BlockRunner::bounds_of(const HostStack& stack) const {
  if (stack.home) return home_bounds_;
  return StackBounds{static_cast<const std::byte*>(stack.stack.top) - stack.stack.usable_bytes,
                     stack.stack.usable_bytes};
}

void BlockRunner::push_ready(uint32_t index) { ready_.push_back(index); }

// Makes the lanes [first, first + count) other than `me` runnable, lowest index first.
void BlockRunner::release_lanes(uint32_t first, uint32_t count, const Lane& me) {
  for (uint32_t i = first + count; i > first; --i) {
    if (i - 1 == me.index) continue;
    lanes_[i - 1].state = LaneState::Ready;
    push_ready(i - 1);
  }
  current_->state = LaneState::Running;
}

int BlockRunner::barrier(int predicate, CallSite where) {
  Lane& me = *current_;
  me.value = predicate != 0 ? 1u : 0u;
  if (threads_ == 1) return static_cast<int>(me.value);
  me.site = Site{where.file, where.line};
  me.state = LaneState::AtBarrier;
  if (++barrier_arrived_ < threads_) {
    suspend();
    return static_cast<int>(me.result);
  }
  barrier_arrived_ = 0;
  uint64_t count = 0;
  for (uint32_t i = 0; i < threads_; ++i) {
    if (!same_site(lanes_[i].site, me.site)) fail_barrier_sites(lanes_[i].site, me.site);
    count += lanes_[i].value;
  }
  for (uint32_t i = 0; i < threads_; ++i) lanes_[i].result = count;
  release_lanes(0, threads_, me);
  return static_cast<int>(count);
}

uint64_t BlockRunner::wave(WaveOp op, uint64_t value, int operand, int width, CallSite where) {
  Lane& me = *current_;
  me.site = Site{where.file, where.line};
  if (width <= 0 || width > static_cast<int>(kWaveSize) || (width & (width - 1)) != 0) {
    fail_width(op, width, me.site);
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
      suspend();
      return me.result;
    }
    wave_arrived_[wave_index] = 0;
    check_wave(base, count, me);
  }
  compute_wave(base, count);
  release_lanes(base, count, me);
  return me.result;
}

void BlockRunner::fail_width(WaveOp op, int width, const Site& site) {
  fail(std::string(op_name(op)) + " at " + site_text(site) + ": width " + std::to_string(width) +
       " is not a power of two up to 32");
}

void BlockRunner::fail_barrier_sites(const Site& a, const Site& b) {
  fail("threads wait at different barriers: " + site_text(a) + " and " + site_text(b));
}

void BlockRunner::check_wave(uint32_t base, uint32_t count, const Lane& me) {
  for (uint32_t i = base; i < base + count; ++i) {
    const Lane& lane = lanes_[i];
    if (lane.op != me.op || !same_site(lane.site, me.site)) {
      fail("lanes of wave " + std::to_string(base / kWaveSize) +
           " meet at different collectives: " + op_name(lane.op) + " at " + site_text(lane.site) +
           " and " + op_name(me.op) + " at " + site_text(me.site));
    }
    if (lane.width != me.width) {
      fail(std::string(op_name(me.op)) + " at " + site_text(me.site) +
           ": lanes disagree on the width");
    }
  }
}

// The xor butterfly over the wave, step by step as the shuffles would do it, so results are
// bit-identical to the shuffle form; lanes past the block's end keep their own value.
template <class T, class Combine>
void butterfly(Lane* lanes, uint32_t count, Combine combine) {
  T values[kWaveSize];
  T next[kWaveSize];
  for (uint32_t i = 0; i < count; ++i) values[i] = from_lane_bits<T>(lanes[i].value);
  for (int offset = static_cast<int>(kWaveSize) / 2; offset > 0; offset /= 2) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t source = shuffle_source(WaveOp::ShflXor, i, offset, kWaveSize);
      if (source >= count) source = i;
      next[i] = combine(values[i], values[source]);
    }
    std::copy(next, next + count, values);
  }
  for (uint32_t i = 0; i < count; ++i) lanes[i].result = to_lane_bits(values[i]);
}

void BlockRunner::compute_wave(uint32_t base, uint32_t count) {
  const WaveOp op = lanes_[base].op;
  switch (op) {
    case WaveOp::ReduceSumF32:
      return butterfly<float>(&lanes_[base], count, [](float a, float b) { return a + b; });
    case WaveOp::ReduceMaxF32:
      return butterfly<float>(&lanes_[base], count, [](float a, float b) { return fmaxf(a, b); });
    case WaveOp::ReduceSumI32:
      return butterfly<int>(&lanes_[base], count, [](int a, int b) {
        return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
      });
    default:
      break;
  }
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

bool inside_kernel() { return active_runner != nullptr; }

void* dynamic_shared_memory() {
  return active_runner != nullptr ? active_runner->dynamic_shared() : nullptr;
}

int block_barrier(int predicate, CallSite site) {
  return active_runner != nullptr ? active_runner->barrier(predicate, site) : predicate != 0;
}

uint64_t wave_collective(WaveOp op, uint64_t value, int operand, int width, CallSite site) {
  if (active_runner == nullptr) return value;
  return active_runner->wave(op, value, operand, width, site);
}

}  // namespace parvelin::emu::detail
