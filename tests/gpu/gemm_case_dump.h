// Writes GEMM cases (arguments and raw operand buffers) for gemm_reference.py and runs it: the
// emulated products are checked against an independent numpy float64 reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parvelin::gpu::testing {

// Arguments of one GEMM call as written to cases.jsonl; both transposes default to 111, and the
// stride and batch fields describe strided-batched calls.
struct GemmCaseRecord {
  std::string name;
  int trans_a = 111, trans_b = 111;
  int m = 0, n = 0, k = 0;
  int64_t lda = 0, ldb = 0, ldc = 0;
  int64_t stride_a = 0, stride_b = 0, stride_c = 0;
  int batch = 1;
  int a_type = 0, b_type = 0, c_type = 0;  // hipDataType values
  float alpha = 1.0f, beta = 0.0f;
};

class GemmCaseDump {
 public:
  GemmCaseDump() = default;

  // The operands as raw bytes; a_source/b_source are the f32 values f16 operands came from
  // (empty when the operand is not f16 or has no f32 origin).
  void add(const GemmCaseRecord& c, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
           const std::vector<uint8_t>& c_before, const std::vector<uint8_t>& c_after,
           const std::vector<float>& a_source = {}, const std::vector<float>& b_source = {}) {
    // The running count gives each case a distinct file prefix 0, 1, 2 and so on, equal to its
    // index in cases.jsonl.
    const std::string id = std::to_string(count_++);
    // Writes one binary file and returns its bare name, so the listing holds names relative to the
    // dump directory.
    auto write = [&](const std::string& name, const void* data, size_t bytes) {
      std::ofstream out(dir_.path() / name, std::ios::binary);
      out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
      return name;
    };
    // Append mode keeps the lines of earlier cases; each call adds exactly one line ending in a
    // newline.
    std::ofstream listing(dir_.path() / "cases.jsonl", std::ios::app);
    listing << "{\"name\":\"" << c.name << "\",\"trans_a\":" << c.trans_a
            << ",\"trans_b\":" << c.trans_b << ",\"m\":" << c.m << ",\"n\":" << c.n
            << ",\"k\":" << c.k << ",\"lda\":" << c.lda << ",\"ldb\":" << c.ldb
            << ",\"ldc\":" << c.ldc << ",\"stride_a\":" << c.stride_a
            << ",\"stride_b\":" << c.stride_b << ",\"stride_c\":" << c.stride_c
            << ",\"batch\":" << c.batch << ",\"a_type\":" << c.a_type << ",\"b_type\":" << c.b_type
            << ",\"c_type\":" << c.c_type;
    // %.9g prints enough significant digits for any float to read back as exactly the same value.
    char scalars[96];
    std::snprintf(scalars, sizeof scalars, ",\"alpha\":%.9g,\"beta\":%.9g", c.alpha, c.beta);
    listing << scalars;
    listing << ",\"a\":\"" << write(id + "_a.bin", a.data(), a.size()) << "\"";
    listing << ",\"b\":\"" << write(id + "_b.bin", b.data(), b.size()) << "\"";
    listing << ",\"c_before\":\"" << write(id + "_c0.bin", c_before.data(), c_before.size())
            << "\"";
    listing << ",\"c_after\":\"" << write(id + "_c1.bin", c_after.data(), c_after.size()) << "\"";
    // Source files are written only when given, so an operand without an f32 origin has no
    // a_source or b_source key at all.
    if (!a_source.empty()) {
      listing << ",\"a_source\":\""
              << write(id + "_as.bin", a_source.data(), a_source.size() * sizeof(float)) << "\"";
    }
    if (!b_source.empty()) {
      listing << ",\"b_source\":\""
              << write(id + "_bs.bin", b_source.data(), b_source.size() * sizeof(float)) << "\"";
    }
    listing << "}\n";
  }

  // Runs the reference over every case added; empty on success, else its report.
  std::string check() const {
    // 2>&1 sends Python's error output into the pipe too, so a failing reference run shows up in
    // the report.
    const std::string command = std::string("/usr/bin/python3 ") + PARVELIN_SOURCE_DIR +
                                "/tests/gpu/gemm_reference.py " + dir_.path().string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run the numpy reference";
    std::string report;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) report += buffer;
    // A nonzero exit status, whether from a mismatch or from the script failing to start, returns
    // everything it printed.
    const int status = pclose(pipe);
    return status == 0 ? std::string() : report;
  }

  size_t size() const { return count_; }

 private:
  parvelin::testing::TempDir dir_;
  size_t count_ = 0;
};

// Copies the values' bytes as they lie in host memory, ready for add.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  const auto* begin = reinterpret_cast<const uint8_t*>(values.data());
  return std::vector<uint8_t>(begin, begin + values.size() * sizeof(T));
}

}  // namespace parvelin::gpu::testing
