// Small builders for chat messages in the model tests.
#pragma once

#include <string>
#include <vector>

#include "model/json_text.h"

namespace parvelin::model::testing {

inline Json json(const char* text) { return Json::parse(text); }

inline Json msg(const std::string& role, const Json& content) {
  return Json{{"role", role}, {"content", content}};
}

inline std::vector<Json> msgs(std::initializer_list<Json> list) { return list; }

}  // namespace parvelin::model::testing
