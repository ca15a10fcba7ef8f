// Tells the address and thread sanitizers, when the build has them, that a GPU-thread fiber
// moves between stacks. Without them every call here compiles to nothing.
//
// The address sanitizer keeps the bounds of the stack it believes is running (and a fake stack
// for frames that outlive their scope); a switch it is not told about makes it take the new
// stack for a wild pointer and leaves abandoned frames' poison behind. The thread sanitizer
// keeps a shadow call stack per fiber; each of our stacks is one of its fibers.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define PARVELIN_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARVELIN_EMU_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PARVELIN_EMU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARVELIN_EMU_TSAN 1
#endif
#endif

#ifdef PARVELIN_EMU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef PARVELIN_EMU_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace parvelin::emu::detail {

struct StackBounds {
  const void* bottom = nullptr;
  size_t size = 0;
};

// Just before switching to the stack |to| whose thread-sanitizer fiber is |to_fiber|. |save|
// keeps what the leaving stack needs when it is resumed; null when it never will be.
inline void start_stack_switch([[maybe_unused]] void** save, [[maybe_unused]] StackBounds to,
                               [[maybe_unused]] void* to_fiber) {
#ifdef PARVELIN_EMU_ASAN
  __sanitizer_start_switch_fiber(save, to.bottom, to.size);
#endif
#ifdef PARVELIN_EMU_TSAN
  __tsan_switch_to_fiber(to_fiber, 0);
#endif
}

// First thing on arriving at a stack, with what start_stack_switch saved when this stack was
// left (null on a fresh stack). Returns the bounds of the stack that was left, as far as the
// address sanitizer knows them.
inline StackBounds finish_stack_switch([[maybe_unused]] void* saved) {
  StackBounds from;
#ifdef PARVELIN_EMU_ASAN
  __sanitizer_finish_switch_fiber(saved, &from.bottom, &from.size);
#endif
  return from;
}

// Clears the poison that frames abandoned on a stack left behind, before the stack is reused.
inline void unpoison_stack([[maybe_unused]] void* bottom, [[maybe_unused]] size_t bytes) {
#ifdef PARVELIN_EMU_ASAN
  ASAN_UNPOISON_MEMORY_REGION(bottom, bytes);
#endif
}

// The thread sanitizer's fiber of the running stack, or a fresh one for a stack about to be
// entered; null without that sanitizer.
inline void* current_race_fiber() {
#ifdef PARVELIN_EMU_TSAN
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}

inline void* create_race_fiber() {
#ifdef PARVELIN_EMU_TSAN
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}

inline void destroy_race_fiber([[maybe_unused]] void* fiber) {
#ifdef PARVELIN_EMU_TSAN
  if (fiber != nullptr) __tsan_destroy_fiber(fiber);
#endif
}

}  // namespace parvelin::emu::detail
