// Error codes, their texts, the per-thread last error and injected failures.
#include <mutex>
#include <string>
#include <unordered_map>

#include "gpu/emu/internal.h"
#include "gpu/emu/runtime_api.h"

namespace parvelin::emu::detail {
namespace {

// Each host thread has its own sticky error. Only record_error sets it, and only hipGetLastError
// or clear_last_error clear it.
thread_local hipError_t last_error = hipSuccess;

struct Injection {
  hipError_t code;
  int remaining;
};

struct Injections {
  std::mutex mutex;
  // Keyed by runtime function name. remaining counts the failures still to be returned.
  std::unordered_map<std::string, Injection> by_name;
  // Kept equal to the number of entries in by_name. While it is 0, lookups skip the mutex
  // entirely.
  std::atomic<int> pending{0};  // fast path: no lookup while nothing is injected
};

Injections& injections() {
  static Injections instance;
  return instance;
}

struct ErrorText {
  hipError_t code;
  const char* name;
  const char* text;
};

// Looked up by a linear search. A code missing from this table gets the generic texts in
// hipGetErrorString and hipGetErrorName.
constexpr ErrorText kErrorTexts[] = {
    {hipSuccess, "hipSuccess", "no error"},
    {hipErrorInvalidValue, "hipErrorInvalidValue", "invalid argument"},
    {hipErrorOutOfMemory, "hipErrorOutOfMemory", "out of memory"},
    {hipErrorNotInitialized, "hipErrorNotInitialized", "initialization error"},
    {hipErrorDeinitialized, "hipErrorDeinitialized", "driver shutting down"},
    {hipErrorInvalidConfiguration, "hipErrorInvalidConfiguration",
     "invalid configuration argument"},
    {hipErrorInvalidPitchValue, "hipErrorInvalidPitchValue", "invalid pitch argument"},
    {hipErrorInvalidSymbol, "hipErrorInvalidSymbol", "invalid device symbol"},
    {hipErrorInvalidDevicePointer, "hipErrorInvalidDevicePointer", "invalid device pointer"},
    {hipErrorInvalidMemcpyDirection, "hipErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {hipErrorInsufficientDriver, "hipErrorInsufficientDriver",
     "driver version is insufficient for runtime version"},
    {hipErrorMissingConfiguration, "hipErrorMissingConfiguration",
     "__global__ function call is not configured"},
    {hipErrorPriorLaunchFailure, "hipErrorPriorLaunchFailure",
     "unspecified launch failure in prior launch"},
    {hipErrorInvalidDeviceFunction, "hipErrorInvalidDeviceFunction", "invalid device function"},
    {hipErrorNoDevice, "hipErrorNoDevice", "no ROCm-capable device is detected"},
    {hipErrorInvalidDevice, "hipErrorInvalidDevice", "invalid device ordinal"},
    {hipErrorInvalidImage, "hipErrorInvalidImage", "device kernel image is invalid"},
    {hipErrorInvalidContext, "hipErrorInvalidContext", "invalid device context"},
    {hipErrorInvalidHandle, "hipErrorInvalidHandle", "invalid resource handle"},
    {hipErrorIllegalState, "hipErrorIllegalState",
     "the operation cannot be performed in the present state"},
    {hipErrorNotFound, "hipErrorNotFound", "named symbol not found"},
    {hipErrorNotReady, "hipErrorNotReady", "device not ready"},
    {hipErrorIllegalAddress, "hipErrorIllegalAddress", "an illegal memory access was encountered"},
    {hipErrorLaunchOutOfResources, "hipErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {hipErrorLaunchTimeOut, "hipErrorLaunchTimeOut", "the launch timed out and was terminated"},
    {hipErrorHostMemoryAlreadyRegistered, "hipErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {hipErrorHostMemoryNotRegistered, "hipErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {hipErrorLaunchFailure, "hipErrorLaunchFailure", "unspecified launch failure"},
    {hipErrorNotSupported, "hipErrorNotSupported", "operation not supported"},
    {hipErrorUnknown, "hipErrorUnknown", "unknown error"},
};

const ErrorText* find_error_text(hipError_t code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

hipError_t record_error(hipError_t code) {
  // hipSuccess never overwrites an earlier error, so a failure stays visible after later
  // successful calls.
  if (code != hipSuccess) last_error = code;
  return code;
}

std::optional<hipError_t> take_injected_failure(std::string_view hip_function_name) {
  Injections& all = injections();
  // The acquire load pairs with the release updates in inject_failure and below. A nonzero count
  // is checked again under the mutex, because the map is the authority.
  if (all.pending.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(all.mutex);
  auto it = all.by_name.find(std::string(hip_function_name));
  if (it == all.by_name.end()) return std::nullopt;
  const hipError_t code = it->second.code;
  // A count of 2 returns the code twice: the first call leaves remaining at 1, the second reaches
  // 0 and erases the entry, and the third finds nothing and returns nullopt.
  if (--it->second.remaining <= 0) {
    all.by_name.erase(it);
    all.pending.fetch_sub(1, std::memory_order_release);
  }
  return code;
}

void clear_injected_failures() {
  Injections& all = injections();
  std::lock_guard lock(all.mutex);
  all.by_name.clear();
  // The map is emptied, so the counter goes straight to 0 rather than being decremented.
  all.pending.store(0, std::memory_order_release);
}

// This clears only the calling thread's error.
void clear_last_error() { last_error = hipSuccess; }

}  // namespace parvelin::emu::detail

namespace parvelin::emu {

void inject_failure(std::string_view hip_function_name, hipError_t code, int count) {
  // A non-positive count is ignored and leaves any existing injection for that name in place.
  if (count <= 0) return;
  detail::Injections& all = detail::injections();
  std::lock_guard lock(all.mutex);
  auto [it, inserted] =
      all.by_name.insert_or_assign(std::string(hip_function_name), detail::Injection{code, count});
  (void)it;
  // Only a new name raises pending, which keeps pending equal to the number of map entries.
  if (inserted) all.pending.fetch_add(1, std::memory_order_release);
}

void clear_failures() { detail::clear_injected_failures(); }

}  // namespace parvelin::emu

hipError_t hipGetLastError() {
  const hipError_t code = parvelin::emu::detail::last_error;
  // Reading the error also clears it, so a second call returns hipSuccess unless a new error was
  // recorded in between.
  parvelin::emu::detail::last_error = hipSuccess;
  return code;
}

// Unlike hipGetLastError, this leaves the error in place.
hipError_t hipPeekAtLastError() { return parvelin::emu::detail::last_error; }

const char* hipGetErrorString(hipError_t error) {
  const auto* entry = parvelin::emu::detail::find_error_text(error);
  return entry != nullptr ? entry->text : "unknown error";
}

const char* hipGetErrorName(hipError_t error) {
  const auto* entry = parvelin::emu::detail::find_error_text(error);
  return entry != nullptr ? entry->name : "hipErrorUnknown";
}
