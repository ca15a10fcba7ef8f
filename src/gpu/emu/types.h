// Runtime types of the emulated device: error codes, flags, enumerations and records with the
// names and numeric values that HIP programs use, so host code written for the real runtime
// compiles unchanged against the emulator.
#pragma once

#include <cstddef>
#include <cstdint>

// Aliases share a value: hipErrorOutOfMemory and hipErrorMemoryAllocation are both 2, and so are
// the pairs at 3 and 400. A switch may therefore name only one of each pair, since duplicate case
// labels do not compile, while an equality test against either name gives the same result.
enum hipError_t : int {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorMemoryAllocation = 2,
  hipErrorNotInitialized = 3,
  hipErrorInitializationError = 3,
  hipErrorDeinitialized = 4,
  hipErrorInvalidConfiguration = 9,
  hipErrorInvalidPitchValue = 12,
  hipErrorInvalidSymbol = 13,
  hipErrorInvalidDevicePointer = 17,
  hipErrorInvalidMemcpyDirection = 21,
  hipErrorInsufficientDriver = 35,
  hipErrorMissingConfiguration = 52,
  hipErrorPriorLaunchFailure = 53,
  hipErrorInvalidDeviceFunction = 98,
  hipErrorNoDevice = 100,
  hipErrorInvalidDevice = 101,
  hipErrorInvalidImage = 200,
  hipErrorInvalidContext = 201,
  hipErrorInvalidHandle = 400,
  hipErrorInvalidResourceHandle = 400,
  hipErrorIllegalState = 401,
  hipErrorNotFound = 500,
  hipErrorNotReady = 600,
  hipErrorIllegalAddress = 700,
  hipErrorLaunchOutOfResources = 701,
  hipErrorLaunchTimeOut = 702,
  hipErrorHostMemoryAlreadyRegistered = 712,
  hipErrorHostMemoryNotRegistered = 713,
  hipErrorLaunchFailure = 719,
  hipErrorNotSupported = 801,
  hipErrorUnknown = 999,
};

enum hipMemcpyKind : int {
  hipMemcpyHostToHost = 0,
  hipMemcpyHostToDevice = 1,
  hipMemcpyDeviceToHost = 2,
  hipMemcpyDeviceToDevice = 3,
  hipMemcpyDefault = 4,
};

// Only the attributes the engine asks for are answered; the numbering is the runtime's own.
enum hipDeviceAttribute_t : int {
  // The values have gaps (16, 23, 26 and so on), so they cannot index a dense table; a lookup has
  // to switch on them.
  hipDeviceAttributeIntegrated = 16,
  hipDeviceAttributeComputeCapabilityMajor = 23,
  hipDeviceAttributeMaxBlockDimX = 26,
  hipDeviceAttributeMaxBlockDimY = 27,
  hipDeviceAttributeMaxBlockDimZ = 28,
  hipDeviceAttributeMaxGridDimX = 29,
  hipDeviceAttributeMaxGridDimY = 30,
  hipDeviceAttributeMaxGridDimZ = 31,
  hipDeviceAttributeMaxThreadsPerBlock = 56,
  hipDeviceAttributeComputeCapabilityMinor = 61,
  hipDeviceAttributeMultiprocessorCount = 63,
  hipDeviceAttributeMaxSharedMemoryPerBlock = 74,
  hipDeviceAttributeTotalGlobalMem = 84,
  hipDeviceAttributeWarpSize = 87,
};

// Each flag is a single bit meant to be combined with |, and every Default is 0, so adding a
// Default flag to a mask changes nothing. For example, hipEventBlockingSync |
// hipEventDisableTiming is 0x3.
inline constexpr unsigned hipStreamDefault = 0x0;
inline constexpr unsigned hipStreamNonBlocking = 0x1;
inline constexpr unsigned hipEventDefault = 0x0;
inline constexpr unsigned hipEventBlockingSync = 0x1;
inline constexpr unsigned hipEventDisableTiming = 0x2;
inline constexpr unsigned hipEventInterprocess = 0x4;
inline constexpr unsigned hipHostMallocDefault = 0x0;
inline constexpr unsigned hipHostMallocPortable = 0x1;
inline constexpr unsigned hipHostMallocMapped = 0x2;
inline constexpr unsigned hipHostMallocWriteCombined = 0x4;
// These three use the top bits, which is why all the flag constants are unsigned: 0x80000000 does
// not fit in a 32-bit int.
inline constexpr unsigned hipHostMallocNumaUser = 0x20000000;
inline constexpr unsigned hipHostMallocCoherent = 0x40000000;
inline constexpr unsigned hipHostMallocNonCoherent = 0x80000000;
inline constexpr unsigned hipHostRegisterDefault = 0x0;
inline constexpr unsigned hipHostRegisterPortable = 0x1;
inline constexpr unsigned hipHostRegisterMapped = 0x2;
// The schedule modes 0x1, 0x2 and 0x4 sit below hipDeviceMapHost at 0x8 and
// hipDeviceLmemResizeToMax at 0x10, so one flags word can carry a mode and both options without
// overlap.
inline constexpr unsigned hipDeviceScheduleAuto = 0x0;
inline constexpr unsigned hipDeviceScheduleSpin = 0x1;
inline constexpr unsigned hipDeviceScheduleYield = 0x2;
inline constexpr unsigned hipDeviceScheduleBlockingSync = 0x4;
inline constexpr unsigned hipDeviceMapHost = 0x8;
inline constexpr unsigned hipDeviceLmemResizeToMax = 0x10;

// Every extent left out defaults to 1, so dim3(64) is 64 by 1 by 1 and covers 64 items. The
// constructor is not explicit, so a plain integer converts to a dim3, and it is constexpr, so
// shapes can be compile-time constants.
struct dim3 {
  uint32_t x = 1;
  uint32_t y = 1;
  uint32_t z = 1;
  constexpr dim3(uint32_t vx = 1, uint32_t vy = 1, uint32_t vz = 1) : x(vx), y(vy), z(vz) {}
};

// Opaque handles: each points at a record owned by the runtime. The record names are the
// runtime's own, so C code can declare the handles without this header.
struct ihipStream_t;
struct ihipEvent_t;
using hipStream_t = ihipStream_t*;
using hipEvent_t = ihipEvent_t*;
using hipDevice_t = int;

// name and gcnArchName are fixed 256-byte text fields, so they can be printed with %s once filled.
// The memory sizes are size_t, wide enough for totals above 4 GiB, while the limits and counts are
// int.
struct hipDeviceProp_t {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;
  int memoryClockRate;
  int memoryBusWidth;
  size_t totalConstMem;
  int major;
  int minor;
  int multiProcessorCount;
  int l2CacheSize;
  int maxThreadsPerMultiProcessor;
  int computeMode;
  int concurrentKernels;
  int pciDomainID;
  int pciBusID;
  int pciDeviceID;
  size_t maxSharedMemoryPerMultiProcessor;
  int isMultiGpuBoard;
  int canMapHostMemory;
  int integrated;
  int managedMemory;
  int unifiedAddressing;
  char gcnArchName[256];
};
using hipDeviceProp_tR0600 = hipDeviceProp_t;
