// Streams, events, copies and memsets. Work executes when it is submitted, in the order the
// submitting thread gave it; a stream's mutex keeps operations of one stream from overlapping
// when several threads share it. Launch faults wait on their stream for the next
// synchronisation.
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "gpu/emu/internal.h"
#include "gpu/emu/runtime_api.h"

namespace parvelin::emu::detail {
namespace {

// Destroyed streams and events are kept as tombstones and reused by later creations, so a
// stale handle reads a dead (or recycled) record instead of freed memory.
struct StreamRegistry {
  // live holds every created and not yet destroyed stream, for the device-wide fault scans; dead
  // is a stack of destroyed records handed back by the next creation.
  std::mutex mutex;
  std::unordered_set<Stream*> live;
  std::vector<Stream*> dead;
};

// Events have no live set: nothing scans all events, so only the tombstones are kept.
struct EventRegistry {
  std::mutex mutex;
  std::vector<Event*> dead;
};

// Never destroyed: worker threads and static destructors may still call the runtime at exit,
// and the tombstones stay reachable from here, so a leak checker sees them as kept, not lost.
EventRegistry& event_registry() {
  static auto* instance = new EventRegistry;
  return *instance;
}

StreamRegistry& registry() {
  static auto* instance = new StreamRegistry;
  return *instance;
}

// The handle nullptr stands for this stream; it is never in the live set, so the fault scans visit
// it separately.
Stream& null_stream() {
  static Stream instance;
  return instance;
}

// The acquire load pairs with the release store at creation, so flags and recorded set before it
// are visible; a recycled handle resolves to whatever event now occupies the record.
Event* resolve_event(hipEvent_t event) {
  if (event == nullptr || event->magic.load(std::memory_order_acquire) != Event::kAlive) {
    return nullptr;
  }
  return event;
}

// Only the enum range is checked; the direction is otherwise ignored, as every pointer is host
// memory.
bool valid_kind(hipMemcpyKind kind) {
  return kind >= hipMemcpyHostToHost && kind <= hipMemcpyDefault;
}

// Direction is checked first, then size, so a zero-byte copy succeeds even with null pointers or a
// dead stream; memmove keeps overlapping ranges correct.
hipError_t copy_on(hipStream_t stream, void* dst, const void* src, size_t bytes,
                   hipMemcpyKind kind) {
  if (!valid_kind(kind)) return record_error(hipErrorInvalidMemcpyDirection);
  if (bytes == 0) return hipSuccess;
  if (dst == nullptr || src == nullptr) return record_error(hipErrorInvalidValue);
  Stream* s = resolve_stream(stream);
  if (s == nullptr) return record_error(hipErrorInvalidResourceHandle);
  std::lock_guard order(s->order);
  std::memmove(dst, src, bytes);
  return hipSuccess;
}

// Row r copies width bytes from src + r*src_pitch to dst + r*dst_pitch: with width 3, both pitches
// 8 and height 2, bytes 0 to 2 and 8 to 10 move.
hipError_t copy_2d_on(hipStream_t stream, void* dst, size_t dst_pitch, const void* src,
                      size_t src_pitch, size_t width, size_t height, hipMemcpyKind kind) {
  if (!valid_kind(kind)) return record_error(hipErrorInvalidMemcpyDirection);
  if (width == 0 || height == 0) return hipSuccess;
  if (dst == nullptr || src == nullptr) return record_error(hipErrorInvalidValue);
  if (dst_pitch < width || src_pitch < width) return record_error(hipErrorInvalidPitchValue);
  Stream* s = resolve_stream(stream);
  if (s == nullptr) return record_error(hipErrorInvalidResourceHandle);
  std::lock_guard order(s->order);
  for (size_t row = 0; row < height; ++row) {
    std::memmove(static_cast<char*>(dst) + row * dst_pitch,
                 static_cast<const char*>(src) + row * src_pitch, width);
  }
  return hipSuccess;
}

// A zero-byte memset succeeds before the pointer or the stream is checked; memset stores value
// converted to unsigned char into every byte.
hipError_t set_on(hipStream_t stream, void* dst, int value, size_t bytes) {
  if (bytes == 0) return hipSuccess;
  if (dst == nullptr) return record_error(hipErrorInvalidValue);
  Stream* s = resolve_stream(stream);
  if (s == nullptr) return record_error(hipErrorInvalidResourceHandle);
  std::lock_guard order(s->order);
  std::memset(dst, value, bytes);
  return hipSuccess;
}

hipError_t synchronize(Stream& s) {
  std::lock_guard order(s.order);  // waits for an operation another thread is running
  // The exchange takes the pending fault and clears it in one step, so each fault is reported
  // once.
  const int fault = s.pending_fault.exchange(0);
  return record_error(static_cast<hipError_t>(fault));
}

}  // namespace

// nullptr resolves to the null stream; any other handle must still carry the live magic, so a
// destroyed stream gives null until its record is reused.
Stream* resolve_stream(hipStream_t stream) {
  if (stream == nullptr) return &null_stream();
  if (stream->magic.load(std::memory_order_acquire) != Stream::kAlive) return nullptr;
  return stream;
}

// The compare-exchange from 0 keeps the first fault posted; later faults on the same stream are
// dropped until a synchronisation clears it.
void post_stream_fault(Stream& stream, hipError_t code) {
  int expected = 0;
  stream.pending_fault.compare_exchange_strong(expected, code);
}

void clear_stream_faults() {
  null_stream().pending_fault.store(0);
  StreamRegistry& all = registry();
  std::lock_guard lock(all.mutex);
  for (Stream* s : all.live) s->pending_fault.store(0);
}

// Takes and clears the pending fault of the null stream and of every live stream, locking each
// stream's order so running operations finish first. The null stream's fault wins; otherwise the
// first nonzero one in the unordered set's iteration order, which is unspecified.
hipError_t take_any_stream_fault() {
  int fault = 0;
  {
    std::lock_guard order(null_stream().order);
    fault = null_stream().pending_fault.exchange(0);
  }
  StreamRegistry& all = registry();
  std::lock_guard lock(all.mutex);
  for (Stream* s : all.live) {
    std::lock_guard order(s->order);
    const int pending = s->pending_fault.exchange(0);
    if (fault == 0) fault = pending;
  }
  return static_cast<hipError_t>(fault);
}

}  // namespace parvelin::emu::detail

using parvelin::emu::detail::Event;
using parvelin::emu::detail::record_error;
using parvelin::emu::detail::Stream;

// The synchronous forms are the stream forms on the null stream.
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind) {
  PARVELIN_EMU_ENTRY("hipMemcpy");
  return parvelin::emu::detail::copy_on(nullptr, dst, src, bytes, kind);
}

hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t stream) {
  PARVELIN_EMU_ENTRY("hipMemcpyAsync");
  return parvelin::emu::detail::copy_on(stream, dst, src, bytes, kind);
}

hipError_t hipMemcpy2D(void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t width,
                       size_t height, hipMemcpyKind kind) {
  PARVELIN_EMU_ENTRY("hipMemcpy2D");
  return parvelin::emu::detail::copy_2d_on(nullptr, dst, dst_pitch, src, src_pitch, width, height,
                                           kind);
}

hipError_t hipMemcpy2DAsync(void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                            size_t width, size_t height, hipMemcpyKind kind, hipStream_t stream) {
  PARVELIN_EMU_ENTRY("hipMemcpy2DAsync");
  return parvelin::emu::detail::copy_2d_on(stream, dst, dst_pitch, src, src_pitch, width, height,
                                           kind);
}

hipError_t hipMemset(void* dst, int value, size_t bytes) {
  PARVELIN_EMU_ENTRY("hipMemset");
  return parvelin::emu::detail::set_on(nullptr, dst, value, bytes);
}

hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream) {
  PARVELIN_EMU_ENTRY("hipMemsetAsync");
  return parvelin::emu::detail::set_on(stream, dst, value, bytes);
}

hipError_t hipStreamCreate(hipStream_t* stream) {
  PARVELIN_EMU_ENTRY("hipStreamCreate");
  return hipStreamCreateWithFlags(stream, hipStreamDefault);
}

hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned flags) {
  PARVELIN_EMU_ENTRY("hipStreamCreateWithFlags");
  // Only hipStreamNonBlocking may be set; the flags are stored, and nothing in this file reads
  // them.
  if (stream == nullptr || (flags & ~hipStreamNonBlocking) != 0) {
    return record_error(hipErrorInvalidValue);
  }
  auto& all = parvelin::emu::detail::registry();
  std::lock_guard lock(all.mutex);
  Stream* created = nullptr;
  // A tombstone is reused when one exists; its old fault is cleared and the magic is set last with
  // release order, so a resolve that sees it alive also sees the new fields.
  if (all.dead.empty()) {
    created = new Stream;
  } else {
    created = all.dead.back();
    all.dead.pop_back();
  }
  created->flags = flags;
  created->pending_fault.store(0);
  created->magic.store(Stream::kAlive, std::memory_order_release);
  all.live.insert(created);
  *stream = created;
  return hipSuccess;
}

// Leaving the live set first stops the fault scans from visiting it; the order lock then waits for
// a running operation; clearing magic makes later resolves fail before the record joins the
// tombstones. A null handle is refused, so the null stream cannot be destroyed.
hipError_t hipStreamDestroy(hipStream_t stream) {
  PARVELIN_EMU_ENTRY("hipStreamDestroy");
  if (stream == nullptr) return record_error(hipErrorInvalidResourceHandle);
  auto& all = parvelin::emu::detail::registry();
  {
    std::lock_guard lock(all.mutex);
    if (all.live.erase(stream) == 0) return record_error(hipErrorInvalidResourceHandle);
  }
  { std::lock_guard order(stream->order); }  // let a running operation finish
  stream->magic.store(0, std::memory_order_release);
  std::lock_guard lock(all.mutex);
  all.dead.push_back(stream);
  return hipSuccess;
}

hipError_t hipStreamSynchronize(hipStream_t stream) {
  PARVELIN_EMU_ENTRY("hipStreamSynchronize");
  Stream* s = parvelin::emu::detail::resolve_stream(stream);
  if (s == nullptr) return record_error(hipErrorInvalidResourceHandle);
  return parvelin::emu::detail::synchronize(*s);
}

hipError_t hipStreamQuery(hipStream_t stream) {
  PARVELIN_EMU_ENTRY("hipStreamQuery");
  if (parvelin::emu::detail::resolve_stream(stream) == nullptr) {
    return record_error(hipErrorInvalidResourceHandle);
  }
  return hipSuccess;  // submitted work has always finished
}

hipError_t hipStreamWaitEvent(hipStream_t stream, hipEvent_t event, unsigned flags) {
  PARVELIN_EMU_ENTRY("hipStreamWaitEvent");
  if (flags != 0) return record_error(hipErrorInvalidValue);
  if (parvelin::emu::detail::resolve_stream(stream) == nullptr ||
      parvelin::emu::detail::resolve_event(event) == nullptr) {
    return record_error(hipErrorInvalidResourceHandle);
  }
  return hipSuccess;  // the event's work finished when it was recorded
}

// Reports one pending launch fault from any stream and clears all of them.
hipError_t hipDeviceSynchronize() {
  PARVELIN_EMU_ENTRY("hipDeviceSynchronize");
  return record_error(parvelin::emu::detail::take_any_stream_fault());
}

hipError_t hipEventCreate(hipEvent_t* event) {
  PARVELIN_EMU_ENTRY("hipEventCreate");
  return hipEventCreateWithFlags(event, hipEventDefault);
}

hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned flags) {
  PARVELIN_EMU_ENTRY("hipEventCreateWithFlags");
  constexpr unsigned kKnown = hipEventBlockingSync | hipEventDisableTiming | hipEventInterprocess;
  if (event == nullptr || (flags & ~kKnown) != 0) return record_error(hipErrorInvalidValue);
  auto& all = parvelin::emu::detail::event_registry();
  Event* created = nullptr;
  {
    std::lock_guard lock(all.mutex);
    if (!all.dead.empty()) {
      created = all.dead.back();
      all.dead.pop_back();
    }
  }
  if (created == nullptr) created = new Event;
  {
    std::lock_guard lock(created->mutex);
    created->flags = flags;
    created->recorded = false;
  }
  created->magic.store(Event::kAlive, std::memory_order_release);
  *event = created;
  return hipSuccess;
}

hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream) {
  PARVELIN_EMU_ENTRY("hipEventRecord");
  Event* e = parvelin::emu::detail::resolve_event(event);
  Stream* s = parvelin::emu::detail::resolve_stream(stream);
  if (e == nullptr || s == nullptr) return record_error(hipErrorInvalidResourceHandle);
  // Taking the stream's order waits for an operation running on that stream in another thread, so
  // the time stamp falls after it.
  std::lock_guard order(s->order);
  std::lock_guard lock(e->mutex);
  e->recorded = true;
  e->time = std::chrono::steady_clock::now();
  return hipSuccess;
}

hipError_t hipEventSynchronize(hipEvent_t event) {
  PARVELIN_EMU_ENTRY("hipEventSynchronize");
  if (parvelin::emu::detail::resolve_event(event) == nullptr) {
    return record_error(hipErrorInvalidResourceHandle);
  }
  return hipSuccess;
}

hipError_t hipEventQuery(hipEvent_t event) {
  PARVELIN_EMU_ENTRY("hipEventQuery");
  if (parvelin::emu::detail::resolve_event(event) == nullptr) {
    return record_error(hipErrorInvalidResourceHandle);
  }
  return hipSuccess;
}

// The result is stop time minus start time in milliseconds: stop recorded 2.5 ms after start gives
// 2.5, and stop recorded first gives a negative value.
hipError_t hipEventElapsedTime(float* milliseconds, hipEvent_t start, hipEvent_t stop) {
  PARVELIN_EMU_ENTRY("hipEventElapsedTime");
  if (milliseconds == nullptr) return record_error(hipErrorInvalidValue);
  Event* a = parvelin::emu::detail::resolve_event(start);
  Event* b = parvelin::emu::detail::resolve_event(stop);
  if (a == nullptr || b == nullptr) return record_error(hipErrorInvalidResourceHandle);
  if (((a->flags | b->flags) & hipEventDisableTiming) != 0) {
    return record_error(hipErrorInvalidResourceHandle);
  }
  std::chrono::steady_clock::time_point t0, t1;
  bool recorded = false;
  {
    std::unique_lock lock_a(a->mutex, std::defer_lock);
    std::unique_lock lock_b(b->mutex, std::defer_lock);
    // start and stop may be the same event, and locking its mutex twice would deadlock; std::lock
    // takes two distinct mutexes without deadlocking against a caller passing them the other way
    // round.
    if (a == b) {
      lock_a.lock();
    } else {
      std::lock(lock_a, lock_b);
    }
    recorded = a->recorded && b->recorded;
    t0 = a->time;
    t1 = b->time;
  }
  if (!recorded) return record_error(hipErrorNotReady);
  *milliseconds = std::chrono::duration<float, std::milli>(t1 - t0).count();
  return hipSuccess;
}

hipError_t hipEventDestroy(hipEvent_t event) {
  PARVELIN_EMU_ENTRY("hipEventDestroy");
  Event* e = parvelin::emu::detail::resolve_event(event);
  if (e == nullptr) return record_error(hipErrorInvalidResourceHandle);
  // Of two threads destroying the same event, only the one whose exchange still finds kAlive
  // pushes it onto the tombstones.
  if (e->magic.exchange(0, std::memory_order_acq_rel) != Event::kAlive) {
    return record_error(hipErrorInvalidResourceHandle);
  }
  auto& all = parvelin::emu::detail::event_registry();
  std::lock_guard lock(all.mutex);
  all.dead.push_back(e);
  return hipSuccess;
}
