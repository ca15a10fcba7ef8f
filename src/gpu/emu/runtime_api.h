// The HIP runtime calls the engine makes, answered by the emulated device. Every call is
// thread-safe, records a failure as the calling thread's last error, and can be made to fail on
// purpose from tests (see control.h).
#pragma once

#include <cstddef>

#include "gpu/emu/types.h"

// Devices
hipError_t hipGetDeviceCount(int* count);
hipError_t hipGetDevice(int* device);
hipError_t hipSetDevice(int device);
hipError_t hipSetDeviceFlags(unsigned flags);
hipError_t hipDeviceGetName(char* name, int length, hipDevice_t device);
hipError_t hipDeviceGetAttribute(int* value, hipDeviceAttribute_t attribute, int device);
hipError_t hipGetDeviceProperties(hipDeviceProp_t* properties, int device);
hipError_t hipGetDevicePropertiesR0600(hipDeviceProp_t* properties, int device);
hipError_t hipDeviceTotalMem(size_t* bytes, hipDevice_t device);
hipError_t hipRuntimeGetVersion(int* version);
hipError_t hipDriverGetVersion(int* version);
hipError_t hipDeviceSynchronize();
// Reports total device memory and what hipMalloc blocks leave free; pinned and registered host
// memory is not counted.
hipError_t hipMemGetInfo(size_t* free_bytes, size_t* total_bytes);

// Memory
hipError_t hipMalloc(void** pointer, size_t bytes);
// Accepts only a pointer returned by hipMalloc; null succeeds without doing anything.
hipError_t hipFree(void* pointer);
// Flags beyond Portable, Mapped and WriteCombined are rejected; the block is plain host memory of
// at least 4096 bytes.
hipError_t hipHostMalloc(void** pointer, size_t bytes, unsigned flags = hipHostMallocDefault);
hipError_t hipHostFree(void* pointer);
// A range overlapping one already registered fails with hipErrorHostMemoryAlreadyRegistered.
hipError_t hipHostRegister(void* host_pointer, size_t bytes, unsigned flags);
hipError_t hipHostUnregister(void* host_pointer);
// Flags must be zero; the device pointer equals the host pointer when it lies in pinned or
// registered memory.
hipError_t hipHostGetDevicePointer(void** device_pointer, void* host_pointer, unsigned flags);
// Copies with memmove on the null stream before returning; kind is only range-checked, since all
// memory is host memory.
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind);
// Runs the copy at once under the stream's order mutex, so this form also returns only when the
// copy is done.
hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t stream = nullptr);
// Each pitch must be at least width; height rows of width bytes are copied.
hipError_t hipMemcpy2D(void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t width,
                       size_t height, hipMemcpyKind kind);
hipError_t hipMemcpy2DAsync(void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                            size_t width, size_t height, hipMemcpyKind kind,
                            hipStream_t stream = nullptr);
hipError_t hipMemset(void* dst, int value, size_t bytes);
hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream = nullptr);

// These overloads let a typed pointer such as float** be passed without a cast by reinterpreting
// it as void**.
template <class T>
hipError_t hipMalloc(T** pointer, size_t bytes) {
  return hipMalloc(reinterpret_cast<void**>(pointer), bytes);
}
template <class T>
hipError_t hipHostMalloc(T** pointer, size_t bytes, unsigned flags = hipHostMallocDefault) {
  return hipHostMalloc(reinterpret_cast<void**>(pointer), bytes, flags);
}
template <class T>
hipError_t hipHostGetDevicePointer(T** device_pointer, void* host_pointer, unsigned flags) {
  return hipHostGetDevicePointer(reinterpret_cast<void**>(device_pointer), host_pointer, flags);
}

// Streams and events
hipError_t hipStreamCreate(hipStream_t* stream);
hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned flags);
// A destroyed stream's record is kept and reused by later creations instead of being freed.
hipError_t hipStreamDestroy(hipStream_t stream);
// Returns and clears the first launch fault posted to the stream since its last synchronisation.
hipError_t hipStreamSynchronize(hipStream_t stream);
hipError_t hipStreamQuery(hipStream_t stream);
hipError_t hipStreamWaitEvent(hipStream_t stream, hipEvent_t event, unsigned flags = 0);
hipError_t hipEventCreate(hipEvent_t* event);
hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned flags);
hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream = nullptr);
hipError_t hipEventSynchronize(hipEvent_t event);
hipError_t hipEventQuery(hipEvent_t event);
// Both events must have been recorded, and neither may have been created with
// hipEventDisableTiming.
hipError_t hipEventElapsedTime(float* milliseconds, hipEvent_t start, hipEvent_t stop);
hipError_t hipEventDestroy(hipEvent_t event);

// Errors
hipError_t hipGetLastError();
hipError_t hipPeekAtLastError();
const char* hipGetErrorString(hipError_t error);
const char* hipGetErrorName(hipError_t error);
