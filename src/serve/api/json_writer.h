// Compact JSON written member by member, so that typed records keep their declared member
// order and numbers their exact form:
//   strings   as append_json_string writes them (common/json_string.h): escapes for the quotation
//             mark, the backslash and control characters, ill-formed UTF-8 replaced by U+FFFD
//   integers  decimal
//   f64       the shortest decimal that reads back to the same value, a whole number keeping
//             ".0"; a value that is not finite is written as null
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parvelin::serve {

void append_json_f64(std::string& out, double value);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next value is this member's.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& u64(uint64_t value);
  JsonWriter& f64(double value);
  JsonWriter& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace parvelin::serve
