// parvelin-gpu-selfcheck: runs the sample kernels on the GPU and prints one PASS or FAIL line
// per check; the exit status is 0 when every check passed.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/hip.h"
#include "gpu/selfcheck/sample_kernels.h"
#include "gpu/version.h"

namespace {

using parvelin::gpu::selfcheck::launch_atomic_count;
using parvelin::gpu::selfcheck::launch_block_sum;
using parvelin::gpu::selfcheck::launch_dot4;
using parvelin::gpu::selfcheck::launch_reverse_rows;
using parvelin::gpu::selfcheck::launch_wave_sum;

// A device buffer that frees itself.
template <class T>
class DeviceBuffer {
 public:
  // If the allocation fails, data_ stays null, and upload and download then report failure instead
  // of copying.
  explicit DeviceBuffer(size_t count) : count_(count) {
    if (hipMalloc(&data_, count * sizeof(T)) != hipSuccess) data_ = nullptr;
  }
  ~DeviceBuffer() { (void)hipFree(data_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  T* get() const { return data_; }
  // Copies count_ elements, so the host vector must hold at least that many; every check passes a
  // vector of exactly the buffer's size.
  bool upload(const std::vector<T>& host) {
    return data_ != nullptr &&
           hipMemcpy(data_, host.data(), count_ * sizeof(T), hipMemcpyHostToDevice) == hipSuccess;
  }
  // An empty result marks a failed copy, which is why callers test the size before indexing.
  std::vector<T> download() const {
    std::vector<T> host(count_);
    if (data_ == nullptr ||
        hipMemcpy(host.data(), data_, count_ * sizeof(T), hipMemcpyDeviceToHost) != hipSuccess) {
      host.clear();
    }
    return host;
  }

 private:
  size_t count_;
  T* data_ = nullptr;
};

// Runs the launches, then checks the stream; returns "" or what went wrong.
std::string finish(hipStream_t stream) {
  // Errors raised by the launch calls are read first. The synchronize then waits for the queued
  // kernels and reports what went wrong while they ran.
  if (hipError_t e = hipGetLastError(); e != hipSuccess) {
    return std::string("launch failed: ") + hipGetErrorString(e);
  }
  if (hipError_t e = hipStreamSynchronize(stream); e != hipSuccess) {
    return std::string("stream failed: ") + hipGetErrorString(e);
  }
  return "";
}

// Each of the 64 rows has 256 inputs with values from 0 to 6, so a row sum is at most 1536. That
// is an integer float holds exactly whatever the order of additions, which lets the result be
// compared with !=.
std::string check_block_sum(hipStream_t stream) {
  constexpr int kRows = 64;
  std::vector<float> in(kRows * 256);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 7);
  DeviceBuffer<float> d_in(in.size());
  DeviceBuffer<float> d_out(kRows);
  if (!d_in.upload(in)) return "upload failed";
  launch_block_sum(d_in.get(), d_out.get(), kRows, stream);
  if (std::string e = finish(stream); !e.empty()) return e;
  const std::vector<float> out = d_out.download();
  for (int r = 0; r < kRows; ++r) {
    float expected = 0;
    for (int i = 0; i < 256; ++i) expected += in[r * 256 + i];
    // The size test comes first, so a failed download, which is empty, is never indexed.
    if (out.size() != kRows || out[r] != expected) return "row " + std::to_string(r) + " differs";
  }
  return "";
}

// Wave w sums the 32 values from 32w to 32w + 31, which is 32 * 32w plus 0 + ... + 31 = 496. For w
// = 1 that gives 1520, and even the largest sum is exact in float.
std::string check_wave_sum(hipStream_t stream) {
  constexpr int kWaves = 16;
  std::vector<float> in(kWaves * 32);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  DeviceBuffer<float> d_in(in.size());
  DeviceBuffer<float> d_out(kWaves);
  if (!d_in.upload(in)) return "upload failed";
  launch_wave_sum(d_in.get(), d_out.get(), kWaves, stream);
  if (std::string e = finish(stream); !e.empty()) return e;
  const std::vector<float> out = d_out.download();
  for (int w = 0; w < kWaves; ++w) {
    const float expected = static_cast<float>(32 * (32 * w) + 31 * 32 / 2);
    if (out.size() != kWaves || out[w] != expected) return "wave " + std::to_string(w) + " differs";
  }
  return "";
}

// Both counters are zeroed before the launch because the kernel adds to them. With 40 blocks, each
// expected to add 256 to the count and 128.0 to the total, the results must be 10240 and 5120.
std::string check_atomics(hipStream_t stream) {
  constexpr int kBlocks = 40;
  DeviceBuffer<unsigned> count(1);
  DeviceBuffer<float> total(1);
  if (!count.upload({0}) || !total.upload({0.0f})) return "upload failed";
  launch_atomic_count(count.get(), total.get(), kBlocks, stream);
  if (std::string e = finish(stream); !e.empty()) return e;
  if (count.download() != std::vector<unsigned>{kBlocks * 256}) return "count differs";
  if (total.download() != std::vector<float>{kBlocks * 128.0f}) return "total differs";
  return "";
}

// The rows are reversed in place: with 128 floats per row, element i of row 1 must equal the input
// at 128 + 127 - i, so out[128] must be 255.
std::string check_dynamic_shared(hipStream_t stream) {
  constexpr int kRows = 8;
  std::vector<float> data(kRows * 128);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  DeviceBuffer<float> d_data(data.size());
  if (!d_data.upload(data)) return "upload failed";
  launch_reverse_rows(d_data.get(), kRows, stream);
  if (std::string e = finish(stream); !e.empty()) return e;
  const std::vector<float> out = d_data.download();
  for (int r = 0; r < kRows; ++r) {
    for (int i = 0; i < 128; ++i) {
      if (out.size() != data.size() || out[r * 128 + i] != data[r * 128 + 127 - i]) {
        return "row " + std::to_string(r) + " not reversed";
      }
    }
  }
  return "";
}

// The expected values read each byte as signed, with 0x80 as -128 and 0xff as -1 at the ends of
// the int8 range, so the check catches bytes taken as unsigned. The three expected values also add
// 0, 1 and 2 to their products.
std::string check_dot4(hipStream_t stream) {
  const std::vector<int> a = {0x7f80ff01, static_cast<int>(0xfefdfcfbu), 0x01020304};
  const std::vector<int> b = {0x01010101, 0x02020202, static_cast<int>(0x80808080u)};
  const std::vector<int> expected = {127 - 128 - 1 + 1 + 0, (-2 - 3 - 4 - 5) * 2 + 1,
                                     (1 + 2 + 3 + 4) * -128 + 2};
  DeviceBuffer<int> d_a(a.size()), d_b(b.size()), d_out(a.size());
  if (!d_a.upload(a) || !d_b.upload(b)) return "upload failed";
  launch_dot4(d_a.get(), d_b.get(), d_out.get(), static_cast<int>(a.size()), stream);
  if (std::string e = finish(stream); !e.empty()) return e;
  if (d_out.download() != expected) return "dot products differ";
  return "";
}

}  // namespace

// Only device 0 is queried. totalGlobalMem >> 20 turns bytes into MiB, so 17179869184 bytes print
// as 16384.
int main() {
  char name[256] = {};
  hipDeviceProp_t properties{};
  if (hipDeviceGetName(name, sizeof name, 0) != hipSuccess ||
      hipGetDeviceProperties(&properties, 0) != hipSuccess) {
    std::printf("FAIL device: no GPU answered\n");
    return 1;
  }
  std::printf("device: %s (%s), HIP %s, %zu MiB\n", name, properties.gcnArchName,
              parvelin::gpu::hip_version_text().c_str(), properties.totalGlobalMem >> 20);
  hipStream_t stream = nullptr;
  if (hipStreamCreateWithFlags(&stream, hipStreamNonBlocking) != hipSuccess) {
    std::printf("FAIL stream: hipStreamCreateWithFlags failed\n");
    return 1;
  }
  // All checks share the one stream and run in this order; a failing check is counted and the
  // remaining checks still run.
  const std::pair<const char*, std::function<std::string(hipStream_t)>> checks[] = {
      {"block_sum", check_block_sum}, {"wave_sum", check_wave_sum},
      {"atomics", check_atomics},     {"dynamic_shared", check_dynamic_shared},
      {"dot4_i8", check_dot4},
  };
  int failed = 0;
  for (const auto& [check, run] : checks) {
    const std::string problem = run(stream);
    if (problem.empty()) {
      std::printf("PASS %s\n", check);
    } else {
      std::printf("FAIL %s: %s\n", check, problem.c_str());
      ++failed;
    }
  }
  (void)hipStreamDestroy(stream);
  std::printf("%s: %d of %zu checks passed\n", failed == 0 ? "PASS" : "FAIL",
              static_cast<int>(std::size(checks)) - failed, std::size(checks));
  // The exit status is 0 only when the failure count is zero, matching the summary line printed
  // just above.
  return failed == 0 ? 0 : 1;
}
