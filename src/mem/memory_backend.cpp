/*
 * Selects the current HIP device and picks staged or unified mode from whether the device is
 * integrated, unless staging is forced. In staged mode it may size a host tier, and it gives each
 * worker context a non-blocking stream. Slot memory is allocated in groups of up to 8 GiB, and
 * each slot gets an entry in one global table. A namespace reaches its slots through the first
 * index returned for it. New groups and entries are published together under mem_lock_ and then
 * slot_lock_.
 */
#include "mem/memory_backend.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/text.h"

namespace parvelin::mem {
namespace {

constexpr uint64_t kPage = 4096;
// 8 GiB per allocation group.
constexpr uint64_t kGroupBytes = uint64_t{1} << 33;
constexpr size_t kNameBytes = 256;

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first "gfx" followed by letters or digits in an opaque properties record.
std::string scan_gpu_arch(const unsigned char* bytes, size_t size) {
  // The bound i + 3 < size keeps bytes[i + 3] inside the record.
  for (size_t i = 0; i + 3 < size; ++i) {
    if (std::memcmp(bytes + i, "gfx", 3) != 0 || !is_alnum(bytes[i + 3])) continue;
    size_t end = i + 3;
    while (end < size && is_alnum(bytes[end])) ++end;
    return std::string(reinterpret_cast<const char*>(bytes + i), end - i);
  }
  return "";
}

}  // namespace

ParvelinResult<void> hip_error(const char* call, hipError_t code) {
  if (code == hipSuccess) return {};
  const char* text = hipGetErrorString(code);
  return unexpected(ParvelinError::hip(call, static_cast<int32_t>(code),
                                       text != nullptr ? lossy_utf8(text) : "unknown HIP error"));
}

// Rounds up to a whole page. For example, a 10000-byte chunk gets a 12288-byte slot.
uint64_t slot_bytes_for(uint64_t chunk_size) { return (chunk_size + kPage - 1) / kPage * kPage; }

uint64_t slots_per_group(uint64_t slot_bytes) {
  // A slot larger than 8 GiB still gets a group of one. A 1 MiB slot gives 8192 slots per group.
  return std::max<uint64_t>(kGroupBytes / slot_bytes, 1);
}

MemoryBackend::WorkerContext::~WorkerContext() {
  if (stream != nullptr) (void)hipStreamDestroy(stream);
}

ParvelinResult<std::unique_ptr<MemoryBackend>> MemoryBackend::init(
    uint64_t workers, bool force_staged, const std::string& meminfo_path) {
  int count = 0;
  if (auto ok = hip_error("hipGetDeviceCount", hipGetDeviceCount(&count)); !ok) {
    return unexpected(std::move(ok).error());
  }
  if (count < 1) {
    return unexpected(ParvelinError::unsupported_platform("HIP did not report an AMD GPU"));
  }
  int device = 0;
  (void)hipGetDevice(&device);
  // If the current device cannot be read or is out of range, device 0 is used.
  if (device < 0 || device >= count) device = 0;
  (void)hipSetDeviceFlags(hipDeviceMapHost);
  if (auto ok = hip_error("hipSetDevice", hipSetDevice(device)); !ok) {
    return unexpected(std::move(ok).error());
  }
  char name[kNameBytes] = {};
  if (auto ok = hip_error("hipDeviceGetName", hipDeviceGetName(name, kNameBytes, device)); !ok) {
    return unexpected(std::move(ok).error());
  }
  int integrated = 0;
  (void)hipDeviceGetAttribute(&integrated, hipDeviceAttributeIntegrated, device);

  std::unique_ptr<MemoryBackend> backend(new MemoryBackend());
  // strnlen bounds the name in case the buffer holds no terminator.
  backend->device_info_.device_name = lossy_utf8(std::string(name, strnlen(name, kNameBytes)));
  backend->device_info_.device = device;
  // The record is read as opaque bytes: the architecture text is found by scanning, not by field.
  auto properties = std::make_unique<hipDeviceProp_t>();
  // The record is zeroed first, so bytes the call leaves unwritten scan as zeros.
  std::memset(static_cast<void*>(properties.get()), 0, sizeof(hipDeviceProp_t));
  if (hipGetDeviceProperties(properties.get(), device) == hipSuccess) {
    backend->device_info_.gpu_arch = scan_gpu_arch(
        reinterpret_cast<const unsigned char*>(properties.get()), sizeof(hipDeviceProp_t));
  }
  // If the integrated query fails, |integrated| stays 0 and the backend is staged.
  backend->staged_ = force_staged || integrated == 0;
  if (backend->staged_) {
    // A host tier exists only in staged mode, and only when the meminfo text yields a capacity.
    if (auto capacity = host_tier_capacity_from_file(meminfo_path)) {
      backend->host_tier_ = std::make_unique<HostTier>(*capacity);
    }
  }
  // Contexts made before a failure are destroyed with the backend: no stream or ring is left.
  const uint64_t contexts = std::max<uint64_t>(workers, 1);
  for (uint64_t i = 0; i < contexts; ++i) {
    auto context = std::make_unique<WorkerContext>();
    if (backend->staged_) {
      auto ok = hip_error("hipStreamCreateWithFlags",
                          hipStreamCreateWithFlags(&context->stream, hipStreamNonBlocking));
      if (!ok) {
        // Clearing the handle stops ~WorkerContext from destroying a stream that was never
        // created.
        context->stream = nullptr;
        // Returning drops the backend, and with it every context pushed so far and their streams.
        return unexpected(std::move(ok).error());
      }
    }
    backend->workers_.push_back(std::move(context));
  }
  return backend;
}

MemoryBackend::~MemoryBackend() {
  for (const SlotGroup& group : slot_groups_) free_group(group);
}

void MemoryBackend::free_group(const SlotGroup& group) {
  // The |device| flag picks the free call that matches the allocation made in allocate_group.
  if (group.device) {
    (void)hipFree(group.base);
  } else {
    (void)hipHostFree(group.base);
  }
}

ParvelinResult<MemoryBackend::SlotGroup> MemoryBackend::allocate_group(uint64_t bytes,
                                                                       void** device_base) {
  // In staged mode the group is device memory, so its base and device pointer are the same.
  if (staged_) {
    void* base = nullptr;
    if (auto ok = hip_error("hipMalloc", hipMalloc(&base, bytes)); !ok) {
      return unexpected(std::move(ok).error());
    }
    if (base == nullptr) {
      return unexpected(ParvelinError::allocation_failure("hipMalloc returned null"));
    }
    *device_base = base;
    return SlotGroup{base, true};
  }
  void* base = nullptr;
  if (auto ok = hip_error("hipHostMalloc", hipHostMalloc(&base, bytes, hipHostMallocMapped)); !ok) {
    return unexpected(std::move(ok).error());
  }
  if (base == nullptr) {
    return unexpected(ParvelinError::allocation_failure("hipHostMalloc returned null"));
  }
  void* mapped = nullptr;
  if (auto ok = hip_error("hipHostGetDevicePointer", hipHostGetDevicePointer(&mapped, base, 0));
      !ok) {
    (void)hipHostFree(base);
    return unexpected(std::move(ok).error());
  }
  *device_base = mapped;
  // Here |base| is the pinned host address, and |device_base| is the device's view of the same
  // memory.
  return SlotGroup{base, false};
}

ParvelinResult<uint64_t> MemoryBackend::allocate_namespace_slots(uint64_t count,
                                                                 uint64_t chunk_size) {
  if (count == 0) {
    return unexpected(
        ParvelinError::invalid_config("namespace budget must provide at least one slot"));
  }
  const uint64_t slot_bytes = slot_bytes_for(chunk_size);
  const uint64_t group_slots = slots_per_group(slot_bytes);
  std::vector<SlotGroup> groups;
  std::vector<SlotEntry> entries;
  // For example, 10000 slots of 1 MiB become one group of 8192 slots and one of 1808.
  for (uint64_t remaining = count; remaining > 0;) {
    const uint64_t k = std::min(group_slots, remaining);
    void* device_base = nullptr;
    auto group = allocate_group(k * slot_bytes, &device_base);
    if (!group) {
      // On failure, only the groups made in this call are freed. The shared tables are untouched.
      for (const SlotGroup& made : groups) free_group(made);
      return unexpected(std::move(group).error());
    }
    groups.push_back(*group);
    for (uint64_t j = 0; j < k; ++j) {
      // Only unified slots get a host pointer, which is what the file is read into.
      auto* host =
          group->device ? nullptr : static_cast<unsigned char*>(group->base) + j * slot_bytes;
      entries.push_back(
          SlotEntry{host, static_cast<unsigned char*>(device_base) + j * slot_bytes, slot_bytes});
    }
    remaining -= k;
  }
  // The tables grow only after every group is allocated. Locks are taken mem_lock_ then
  // slot_lock_. The returned base is the table size before the append, so the new slots are
  // [slot_base, slot_base + count).
  std::lock_guard mem(mem_lock_);
  std::unique_lock slots(slot_lock_);
  const uint64_t slot_base = slot_table_.size();
  slot_groups_.insert(slot_groups_.end(), groups.begin(), groups.end());
  slot_table_.insert(slot_table_.end(), entries.begin(), entries.end());
  return slot_base;
}

void* MemoryBackend::slot_device_pointer(uint64_t global_slot) const {
  std::shared_lock slots(slot_lock_);
  // at() throws std::out_of_range for an index past the table.
  return slot_table_.at(global_slot).device_ptr;
}

SlotEntry MemoryBackend::slot_entry(uint64_t global_slot) const {
  std::shared_lock slots(slot_lock_);
  return slot_table_.at(global_slot);
}

std::vector<bool> MemoryBackend::slot_group_kinds() const {
  std::lock_guard mem(mem_lock_);
  std::vector<bool> kinds;
  // One flag per group, in the order the groups were allocated.
  for (const SlotGroup& group : slot_groups_) kinds.push_back(group.device);
  return kinds;
}

}  // namespace parvelin::mem
