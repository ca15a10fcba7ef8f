// A stand-in for the tokenizer: one id per byte (the byte value), counting its calls.
#pragma once

#include <string_view>
#include <vector>

#include "engine/segment_cache.h"

namespace parvelin::testing {

struct CountingEncoder {
  int calls = 0;

  SegmentEncoder encoder() {
    return [this](std::string_view text) {
      ++calls;
      std::vector<TokenId> ids;
      for (unsigned char c : text) ids.push_back(c);
      return ids;
    };
  }
};

}  // namespace parvelin::testing
