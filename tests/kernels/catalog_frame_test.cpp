// The catalog frame: statuses, last-error slot, error texts, load/release, exceptions at the
// boundary and the shared library's exports.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gpu/emu/control.h"
#include "kernels/catalog_entry.h"
#include "kernels/kernel_catalog.h"
#include "kernels/kernel_error.h"
#include "kernels/last_error.h"

// Defined in the C translation unit, so linking this test requires the C declaration to resolve to
// the C++ definition.
extern "C" int c_header_status_of_null_handle(void);

namespace parvelin::kernels {
namespace {

// Value 1 is what kernel_catalog_load hands out, as CatalogLoad checks below.
const KernelCatalogHandle kHandle = reinterpret_cast<KernelCatalogHandle>(uintptr_t{1});

// A null pointer becomes "<null>" so results can be compared as strings.
std::string last_error_or_null() {
  const char* text = kernel_catalog_last_error();
  return text == nullptr ? "<null>" : text;
}

// Runs body on a fresh thread and returns what it saw.
template <class Body>
std::string on_fresh_thread(Body body) {
  std::string seen;
  // The thread is joined before seen is returned, so the by-reference capture never outlives the
  // local. A fresh thread also starts with no stored error of its own.
  std::thread([&] { seen = body(); }).join();
  return seen;
}

// Each NUL becomes the two characters backslash and '0'. The s suffix keeps embedded NULs inside
// the std::string.
TEST(EscapeNulBytes, ReplacesEveryNulByBackslashZero) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\0b"s, "a\\0b"},
      {"\0"s, "\\0"},
      {"\0\0"s, "\\0\\0"},
      // Runs longer than 16 bytes on both sides of the NUL.
      {"0123456789abcdefXY\0"
       "0123456789abcdefZ"s,
       "0123456789abcdefXY\\00123456789abcdefZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_nul_bytes(c.in), c.out) << c.out;
}

// Covers category errors with and without detail, and HIP errors with or without runtime text,
// each with and without a bracketed detail. Without runtime text, the code is printed as "HIP
// error N".
TEST(KernelErrorDisplay, HasTheSixFixedForms) {
  const struct {
    const char* detail;  // nullptr: no detail
    KernelErrorKind kind;
    int32_t code;
    const char* label;
    const char* hip_text;  // nullptr: the runtime has no text for the code
    std::string expected;
  } cases[] = {
      {"bad n", KernelErrorKind::Category, 0, "input validation", nullptr,
       "input validation: bad n"},
      {nullptr, KernelErrorKind::Category, 0, "input validation", nullptr,
       "input validation failed"},
      {"kernel_x", KernelErrorKind::Hip, 9, "hipLaunchKernel", "invalid configuration argument",
       "hipLaunchKernel failed: invalid configuration argument (9) [kernel_x]"},
      {nullptr, KernelErrorKind::Hip, 101, "hipSetDevice", "invalid device ordinal",
       "hipSetDevice failed: invalid device ordinal (101)"},
      {"ctx", KernelErrorKind::Hip, -7, "hipSetDevice", nullptr,
       "hipSetDevice failed: HIP error -7 [ctx]"},
      {nullptr, KernelErrorKind::Hip, 2, "hipSetDevice", nullptr,
       "hipSetDevice failed: HIP error 2"},
  };
  for (const auto& c : cases) {
    KernelError error;
    // Left at its default when the case has no detail.
    if (c.detail != nullptr) error.detail = c.detail;
    error.kind = c.kind;
    error.hip_code = c.code;
    error.label = c.label;
    EXPECT_EQ(display_text(error, c.hip_text), c.expected);
  }
}

TEST(KernelErrorDisplay, RuntimeTextWithInvalidUtf8GetsReplacementCharacters) {
  KernelError error;
  error.kind = KernelErrorKind::Hip;
  error.hip_code = 1;
  error.label = "hipSetDevice";
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD). A valid two-byte sequence is kept, a
  // three-byte sequence cut off at the end becomes one replacement, and an encoded surrogate
  // becomes one replacement per byte.
  EXPECT_EQ(display_text(error, "bad \xFF byte"), "hipSetDevice failed: bad \xEF\xBF\xBD byte (1)");
  EXPECT_EQ(lossy_utf8("\xC3\xA9 ok"), "\xC3\xA9 ok");
  EXPECT_EQ(lossy_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// Success gives 0 and stores nothing on a fresh thread, a validation failure gives 1, and a HIP
// failure gives 2. The detail's NUL is escaped, so the text ends with the six characters [k\0k].
TEST(LaunchResultStatus, MapsOutcomesToStatusesAndStoresTheText) {
  EXPECT_EQ(on_fresh_thread([] {
              const CatalogStatus status = launch_result_status(KernelResult{});
              return std::to_string(status) + " " + last_error_or_null();
            }),
            "0 <null>");
  EXPECT_EQ(on_fresh_thread([] {
              const CatalogStatus status = launch_result_status(input_error("x must be positive"));
              return std::to_string(status) + " " + last_error_or_null();
            }),
            "1 input validation: x must be positive");
  EXPECT_EQ(on_fresh_thread([] {
              const CatalogStatus status =
                  launch_result_status(hip_error("hipLaunchKernel", 9, std::string("k\0k", 3)));
              const std::string text = last_error_or_null();
              return std::to_string(status) + " " + text.substr(text.size() - 6);
            }),
            "2 [k\\0k]");
}

// Every other argument is also invalid, yet the handle message wins, so the handle is checked
// first. The C-compiled caller gets the same status 1.
TEST(CatalogEntry, NullHandleFailsBeforeAnyArgumentIsChecked) {
  const std::string seen = on_fresh_thread([] {
    const CatalogStatus status = kernel_catalog_silu_mul(nullptr, nullptr, nullptr, nullptr, 0);
    return std::to_string(status) + " " + last_error_or_null();
  });
  EXPECT_EQ(seen, "1 kernel catalog handle is null");
  EXPECT_EQ(on_fresh_thread([] { return std::to_string(c_header_status_of_null_handle()); }), "1");
}

// A failed call followed by a successful one: the success returns 0 but leaves the earlier failure
// text in place.
TEST(CatalogEntry, ValidationFailureStoresLabelledTextThatASuccessKeeps) {
  const std::string seen = on_fresh_thread([] {
    std::vector<float> gate(4, 1.0f), up(4, 1.0f);
    std::string out;
    out += std::to_string(kernel_catalog_silu_mul(kHandle, nullptr, gate.data(), up.data(), 0));
    out += " " + last_error_or_null();
    out += " | " +
           std::to_string(kernel_catalog_silu_mul(kHandle, nullptr, gate.data(), up.data(), 4));
    out += " " + last_error_or_null();
    return out;
  });
  EXPECT_EQ(seen,
            "1 input validation: silu_mul dimension must be positive | 0 input validation: "
            "silu_mul dimension must be positive");
}

// The outer thread's failure is invisible to a thread it starts, and a fresh thread sees no text
// at all.
TEST(CatalogEntry, LastErrorBelongsToTheThreadThatFailed) {
  EXPECT_EQ(on_fresh_thread([] { return last_error_or_null(); }), "<null>");
  const std::string seen = on_fresh_thread([] {
    (void)kernel_catalog_sigmoid(kHandle, nullptr, nullptr, -1);
    const std::string other = on_fresh_thread([] { return last_error_or_null(); });
    return last_error_or_null() + " / " + other;
  });
  EXPECT_EQ(seen, "input validation: sigmoid dimension must be positive / <null>");
}

// Sixteen threads each run 20 rounds of a failing sigmoid followed by an in-place sigmoid_mul with
// a zero gate. Each thread appends a tag for every deviation, so an empty string means it saw only
// its own results and errors.
TEST(CatalogEntry, ConcurrentCallersKeepTheirResultsAndErrorsApart) {
  constexpr int kThreads = 16;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      std::string& out = seen[t];
      // Each thread gets a different length and fill, so mixing data between threads would change
      // the final value.
      std::vector<float> x(300 + t, float(t));
      for (int round = 0; round < 20; ++round) {
        // A dimension of -t-1 is always negative, so this call must fail with status 1 every
        // round.
        if (kernel_catalog_sigmoid(kHandle, nullptr, x.data(), -t - 1) != 1) out += "status ";
        std::vector<float> gate(x.size(), 0.0f);
        if (kernel_catalog_sigmoid_mul(kHandle, nullptr, x.data(), gate.data(),
                                       static_cast<int32_t>(x.size())) != 0) {
          out += "launch ";
        }
      }
      // Each round halved every element: sigmoid(0) = 1/2.
      if (x.back() != float(t) / float(1 << 20)) out += "result ";
      // The text comes from the failing sigmoid, because the later successful calls keep it.
      if (last_error_or_null() != "input validation: sigmoid dimension must be positive") {
        out += "text ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], "") << "thread " << t;
}

// catalog_entry converts an exception thrown by the launch body into status 3 with a fixed text.
TEST(CatalogEntry, ExceptionBecomesStatusThreeWithoutUnwinding) {
  const std::string seen = on_fresh_thread([] {
    const CatalogStatus status =
        catalog_entry(kHandle, []() -> KernelResult { throw std::runtime_error("boom"); });
    return std::to_string(status) + " " + last_error_or_null();
  });
  EXPECT_EQ(seen, "3 panic in kernel catalog launch");
}

TEST(CatalogLoad, HandsOutHandleOneAndRejectsNullOutput) {
  KernelCatalogHandle handle = nullptr;
  EXPECT_EQ(kernel_catalog_load(&handle), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), 1u);
  kernel_catalog_release(handle);
  // Release also accepts a null handle.
  kernel_catalog_release(nullptr);

  const std::string seen = on_fresh_thread([] {
    const CatalogStatus status = kernel_catalog_load(nullptr);
    return std::to_string(status) + " " + last_error_or_null();
  });
  EXPECT_EQ(seen, "1 kernel catalog output pointer is null");
}

// The handle is preloaded with 7 so the test shows that a failed load writes null. Resetting
// before and after keeps the injected failure confined to this thread's load.
TEST(CatalogLoad, FailedDeviceSelectionGivesStatusTwoAndANullHandle) {
  const std::string seen = on_fresh_thread([] {
    emu::reset();
    emu::inject_failure("hipSetDevice", hipErrorInvalidDevice);
    KernelCatalogHandle handle = reinterpret_cast<KernelCatalogHandle>(uintptr_t{7});
    const CatalogStatus status = kernel_catalog_load(&handle);
    emu::reset();
    return std::to_string(status) + " " + (handle == nullptr ? "null" : "set") + " " +
           last_error_or_null();
  });
  const std::string expected_text =
      std::string("hipSetDevice failed: ") + hipGetErrorString(hipErrorInvalidDevice) + " (101)";
  EXPECT_EQ(seen, "2 null " + expected_text);
}

TEST(CatalogEntry, RefusedLaunchIsStatusTwoWithTheHipText) {
  const std::string seen = on_fresh_thread([] {
    emu::reset();
    emu::inject_failure("hipLaunchKernel", hipErrorInvalidConfiguration);
    std::vector<float> x(8, 0.0f);
    const CatalogStatus status = kernel_catalog_sigmoid(kHandle, nullptr, x.data(), 8);
    emu::reset();
    return std::to_string(status) + " " + last_error_or_null();
  });
  // A refused launch names the kernel in brackets after the code.
  EXPECT_EQ(seen, std::string("2 hipLaunchKernel failed: ") +
                      hipGetErrorString(hipErrorInvalidConfiguration) + " (9) [kernel_sigmoid]");
}

// The names the header declares, read from the header itself.
std::set<std::string> declared_entry_names() {
  std::ifstream header(PARVELIN_KERNEL_CATALOG_HEADER);
  const std::string text((std::istreambuf_iterator<char>(header)), {});
  std::set<std::string> names;
  // Matches any kernel_catalog_ identifier immediately followed by '(' anywhere in the header; the
  // set removes repeats.
  const std::regex entry(R"(\b(kernel_catalog_[a-z0-9_]+)\()");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST(SharedLibrary, ExportsOnlyDeclaredCatalogEntries) {
  const std::set<std::string> declared = declared_entry_names();
  // The count of declared names is fixed here, so adding or removing a declaration also changes
  // this test.
  ASSERT_EQ(declared.size(), 118u);  // 115 operations plus load, release and last_error

  const std::string command =
      std::string("nm -D --defined-only ") + PARVELIN_KERNELS_SHARED_LIBRARY + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  std::array<char, 512> line{};
  while (fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string entry(line.data());
    // Drops the trailing newline, then keeps the last space-separated token of each line as the
    // symbol name; a line without spaces is taken whole.
    entry = entry.substr(0, entry.find_last_not_of("\n") + 1);
    const auto space = entry.find_last_of(' ');
    exported.insert(entry.substr(space == std::string::npos ? 0 : space + 1));
  }
  // A nonzero exit from nm fails the test instead of leaving a short list.
  ASSERT_EQ(pclose(pipe), 0);

  // A few known names must appear, so an empty symbol list cannot pass the subset check below
  // vacuously.
  for (const char* required :
       {"kernel_catalog_load", "kernel_catalog_release", "kernel_catalog_last_error",
        "kernel_catalog_silu_mul", "kernel_catalog_weighted_sum", "kernel_catalog_sigmoid_mul"}) {
    EXPECT_TRUE(exported.count(required)) << required;
  }
  // Every exported symbol must be one the header declares.
  for (const std::string& name : exported) {
    EXPECT_TRUE(declared.count(name)) << "unexpected export " << name;
  }
}

}  // namespace
}  // namespace parvelin::kernels
