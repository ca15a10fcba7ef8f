#include "kernels/kernel_error.h"

#include <algorithm>
#include <string_view>

#include "gpu/hip.h"

namespace parvelin::kernels {

Unexpected<KernelError> input_error(const char* message) {
  return {KernelError{std::string(message), KernelErrorKind::Category, 0, kInputValidation}};
}

Unexpected<KernelError> hip_error(const char* label, int32_t code,
                                  std::optional<std::string> detail) {
  return {KernelError{std::move(detail), KernelErrorKind::Hip, code, label}};
}

std::string display_text(const KernelError& error) {
  const char* hip_text = error.kind == KernelErrorKind::Hip
                             ? hipGetErrorString(static_cast<hipError_t>(error.hip_code))
                             : nullptr;
  return display_text(error, hip_text);
}

std::string display_text(const KernelError& error, const char* hip_text) {
  std::string text = error.label;
  if (error.kind == KernelErrorKind::Category) {
    return error.detail ? text + ": " + *error.detail : text + " failed";
  }
  const std::string code = std::to_string(error.hip_code);
  text += hip_text != nullptr ? " failed: " + utf8_lossy(hip_text) + " (" + code + ")"
                              : " failed: HIP error " + code;
  if (error.detail) text += " [" + *error.detail + "]";
  return text;
}

namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when it is invalid.
size_t valid_sequence_length(std::string_view bytes, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

// Length of the longest prefix of an invalid sequence at i that counts as one error (the
// maximal subpart rule), at least 1.
size_t invalid_run_length(std::string_view bytes, size_t i) {
  for (size_t length = std::min<size_t>(3, bytes.size() - i); length > 1; --length) {
    std::string probe(bytes.substr(i, length));
    probe.append(4 - length, '\x80');  // complete it with continuation bytes and re-check
    bool prefix_ok = valid_sequence_length(probe, 0) != 0;
    if (prefix_ok) return length;
  }
  return 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = valid_sequence_length(bytes, i);
    if (length != 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run_length(bytes, i);
    }
  }
  return out;
}

}  // namespace parvelin::kernels
