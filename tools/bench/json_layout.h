// The report's pretty JSON layout: each member or element on its own line, two spaces per level,
// empty objects and arrays as {} and [].
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/case_report.h"

namespace parvelin::bench {

// A tiny pretty printer: each member on its own line, two spaces per level.
class JsonObject {
 public:
  explicit JsonObject(int level) : level_(level) {}
  JsonObject& raw(std::string_view key, const std::string& value) {
    members_.push_back(indent(level_ + 1) + json_string(key) + ": " + value);
    return *this;
  }
  std::string str() const {
    if (members_.empty()) return "{}";
    std::string out = "{\n";
    for (size_t i = 0; i < members_.size(); ++i) {
      out += members_[i] + (i + 1 < members_.size() ? ",\n" : "\n");
    }
    return out + indent(level_) + "}";
  }
  static std::string indent(int level) { return std::string(2 * level, ' '); }

 private:
  int level_;
  std::vector<std::string> members_;
};

inline std::string json_array(const std::vector<std::string>& items, int level) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += JsonObject::indent(level + 1) + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  }
  return out + JsonObject::indent(level) + "]";
}

template <class T>
inline std::string json_optional(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "null";
}

}  // namespace parvelin::bench
