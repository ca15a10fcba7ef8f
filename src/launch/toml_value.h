// A TOML value kept as read, for the few keys whose meaning is decided after parsing.
#pragma once

#include <string>

namespace parvelin::launch {

enum class TomlKind : uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

struct RawTomlValue {
  TomlKind kind = TomlKind::String;
  bool boolean = false;  // the value of a Boolean
  std::string string;    // the text of a String
  // Kind and contents as messages show them: String("auto"), Integer(1), Array([Integer(1)]).
  std::string debug;
};

}  // namespace parvelin::launch
