// Metadata in the forms GGUF allows beyond those the image writers use: integer arrays of any
// element kind and arrays of arrays, written as their wire bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/byte_writer.h"
#include "support/synthetic_image.h"

namespace parvelin::testing {

// An array of `element`, an integer kind, each value cast to that kind.
inline SyntheticImage& add_integer_array(SyntheticImage& image, const std::string& key,
                                         GgufWire element, const std::vector<int64_t>& values) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(element)).u64(values.size());
  for (int64_t v : values) {
    switch (element) {
      case GgufWire::U8:
      case GgufWire::I8:
        w.u8(static_cast<uint8_t>(v));
        break;
      case GgufWire::U16:
      case GgufWire::I16:
        w.u16(static_cast<uint16_t>(v));
        break;
      case GgufWire::U32:
      case GgufWire::I32:
        w.u32(static_cast<uint32_t>(v));
        break;
      default:
        w.u64(static_cast<uint64_t>(v));
        break;
    }
  }
  return image.add_raw(key, GgufWire::Array, w.take());
}

// [[1, 2], [3]] as i32 arrays; with `empty`, an array holding no arrays.
inline SyntheticImage& add_nested_array(SyntheticImage& image, const std::string& key,
                                        bool empty = false) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(GgufWire::Array)).u64(empty ? 0 : 2);
  if (!empty) {
    w.u32(static_cast<uint32_t>(GgufWire::I32)).u64(2).i32(1).i32(2);
    w.u32(static_cast<uint32_t>(GgufWire::I32)).u64(1).i32(3);
  }
  return image.add_raw(key, GgufWire::Array, w.take());
}

}  // namespace parvelin::testing
