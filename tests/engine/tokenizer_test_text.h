// Test texts for the tokenizer: random strings weighted towards the borders of the split
// expressions' alternatives, and real text of several scripts and kinds.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace parvelin::testing {

class RandomText {
 public:
  // kAnyCodePoint also draws arbitrary scalar values, whose classes depend on the Unicode
  // version of whoever reads them; kAssignedOnly keeps to long-assigned blocks.
  enum Range { kAssignedOnly, kAnyCodePoint };

  RandomText(uint32_t seed, Range range) : rng_(seed), range_(range) {}

  std::string next(int max_chars = 24);

 private:
  int pick(int lo, int hi);
  char32_t from(std::u32string_view options);
  void append_one(std::string& text);
  void append_any(std::string& text, int lo, int hi);

  std::mt19937 rng_;
  Range range_;
};

const std::vector<std::string>& real_texts();

// Texts where the pre-tokenizer kinds differ: indentation, tabs, double spaces, contractions in
// any case, digits of other scripts, CJK and kana runs, punctuation glued to letters, emoji.
const std::vector<std::string>& pre_tokenizer_cases();

}  // namespace parvelin::testing
