#include "common/text.h"

namespace parvelin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte of a sequence, per the well-formed UTF-8 table.
bool second_byte_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return is_continuation(b);
  }
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Start of the character that ends just before `end`, for backward walks over valid text.
size_t previous_start(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
    --start;
  return start;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    const Utf8Decoded d = decode_utf8(bytes, pos);
    if (d.step != Utf8Step::kValid) return false;
    pos += d.length;
  }
  return true;
}

Utf8Decoded decode_utf8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  const size_t need = sequence_length(lead);
  if (need == 0) return {Utf8Step::kInvalid, 1, 0};
  if (need == 1) return {Utf8Step::kValid, 1, lead};
  char32_t cp = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < need; ++i) {
    if (pos + i >= text.size()) return {Utf8Step::kIncomplete, i, 0};
    const unsigned char b = byte(i);
    if (i == 1 ? !second_byte_ok(lead, b) : !is_continuation(b)) return {Utf8Step::kInvalid, i, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Utf8Step::kValid, need, cp};
}

bool is_white_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

size_t leading_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Decoded d = decode_utf8(text, pos);
    if (d.step != Utf8Step::kValid || !is_white_space(d.cp)) break;
    pos += d.length;
  }
  return pos;
}

size_t trailing_white_space(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = previous_start(text, end);
    const Utf8Decoded d = decode_utf8(text, start);
    if (d.step != Utf8Step::kValid || start + d.length != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return text.size() - end;
}

std::string_view trim_start(std::string_view text) {
  return text.substr(leading_white_space(text));
}

std::string_view trim_end(std::string_view text) {
  return text.substr(0, text.size() - trailing_white_space(text));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string lossy_utf8(std::string_view bytes, size_t* incomplete_tail) {
  std::string out;
  out.reserve(bytes.size());
  *incomplete_tail = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Decoded d = decode_utf8(bytes, pos);
    if (d.step == Utf8Step::kIncomplete) {
      *incomplete_tail = bytes.size() - pos;
      break;
    }
    if (d.step == Utf8Step::kValid)
      out.append(bytes.substr(pos, d.length));
    else
      out.append(kReplacement);
    pos += d.length;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  size_t tail = 0;
  std::string out = lossy_utf8(bytes, &tail);
  if (tail != 0) out.append(kReplacement);
  return out;
}

}  // namespace parvelin
