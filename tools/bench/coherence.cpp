#include "bench/coherence.h"

#include <utf8proc.h>

#include "bench/text_forms.h"
#include "common/text.h"

namespace parvelin::bench {
namespace {

std::vector<int32_t> code_points(std::string_view text) {
  std::vector<int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xfffd;
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

void append_utf8(std::string& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool is_cased(int32_t cp) {
  return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp ||
         utf8proc_category(cp) == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(int32_t cp) {
  auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_CF ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_SK || cp == '\'' || cp == 0x2019 ||
         cp == '.' || cp == ':' || cp == 0xb7;
}

// Capital sigma becomes final sigma after a cased letter and not before one.
bool final_sigma(const std::vector<int32_t>& cps, size_t i) {
  size_t j = i;
  bool before = false;
  while (j > 0) {
    --j;
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  for (size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::vector<int32_t> cps = code_points(text);
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    int32_t cp = cps[i];
    if (cp == 0x130) {  // capital I with dot above keeps its dot as a combining mark
      out += "i\xcc\x87";
    } else if (cp == 0x3a3) {
      append_utf8(out, final_sigma(cps, i) ? 0x3c2 : 0x3c3);
    } else {
      append_utf8(out, utf8proc_tolower(cp));
    }
  }
  return out;
}

bool marker_present(std::string_view marker, std::string_view output) {
  bool numeric = !marker.empty();
  for (char c : marker) numeric = numeric && c >= '0' && c <= '9';
  if (!numeric)
    return unicode_lowercase(output).find(unicode_lowercase(marker)) != std::string::npos;
  // Runs of ASCII digits; every other byte (other scripts' digits included) separates them.
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && (output[i] < '0' || output[i] > '9')) ++i;
    size_t start = i;
    while (i < output.size() && output[i] >= '0' && output[i] <= '9') ++i;
    if (i > start && output.substr(start, i - start) == marker) return true;
  }
  return false;
}

uint64_t count_nonempty_lines(std::string_view output) {
  uint64_t count = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count;
}

CoherenceJudgement judge_coherence(const SmokeCheck& check, std::string_view output) {
  CoherenceJudgement j;
  j.marker_passed = marker_present(trim(check.expected), output);
  j.actual_nonempty_lines = count_nonempty_lines(output);
  j.structure_passed =
      !check.expected_nonempty_lines || *check.expected_nonempty_lines == j.actual_nonempty_lines;
  return j;
}

}  // namespace parvelin::bench
