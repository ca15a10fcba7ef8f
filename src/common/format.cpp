#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace parvelin {
namespace {

// Decodes one UTF-8 sequence at text[i] into *len bytes; returns the code point, or -1 (with
// *len = 1) for a malformed sequence.
int32_t decode_utf8(std::string_view text, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(text[i]);
  *len = 1;
  if (c < 0x80) return c;
  size_t extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
  if (extra == 0 || i + extra >= text.size()) return -1;
  int32_t cp = c & (0x3f >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    auto d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3f);
  }
  *len = extra + 1;
  return cp;
}

template <class F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

template <class F>
std::string with_point(F value) {
  std::string text = shortest_fixed(value);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    int32_t cp = decode_utf8(text, i, &len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0) {
          out += "\\u{fffd}";
        } else if (cp < 0x20 || cp == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

std::string display_float(float value) { return shortest_fixed(value); }
std::string display_float(double value) { return shortest_fixed(value); }
std::string debug_float(float value) { return with_point(value); }
std::string debug_float(double value) { return with_point(value); }

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace parvelin
