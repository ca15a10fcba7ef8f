// What leaves the benchmark: the markdown summary table, the context check made before every
// sequence, and the pretty JSON text of the measured cases.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "bench/measurement.h"
#include "common/error.h"

namespace parvelin::bench {

Expected<void> check_sequence_fits(size_t context_tokens, size_t prompt_tokens,
                                   size_t generation_tokens);

void print_summary_table(std::string_view family, const std::vector<CaseReport>& cases,
                         std::ostream& out);

// Shortest text that reads back to the same double: plain form for decimal exponents -5..15
// (always with a fractional digit), mantissa and exponent otherwise; null when not finite.
std::string json_number(double value);
// The string between quotation marks as every JSON text of the system writes it
// (append_json_string): ill-formed UTF-8 becomes U+FFFD, so the report always reads back.
std::string json_string(std::string_view text);
// One case as a pretty JSON object, nested at the given indentation level.
std::string case_report_json(const CaseReport& report, int level);

}  // namespace parvelin::bench
