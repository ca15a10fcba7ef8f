// A native family's hyper-parameters ("{family}.{suffix}") as its load reads them off the flat
// handle: each key with its default when absent, from any kind that holds the field's value
// (storage/metadata_read.h). A key stored in a kind its field cannot take reads as its default as
// well, and the first such key is kept as the refusal the load returns before it validates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backends/common/image_checks.h"
#include "storage/gguf_ctx.h"

namespace parvelin::backends {

class MetadataReader {
 public:
  MetadataReader(GgufContext* gguf, std::string_view family);

  std::string key(std::string_view suffix) const;
  uint32_t u32(std::string_view suffix, uint32_t absent);
  float f32(std::string_view suffix, float absent);
  // A bool, or an integer of any kind (non-zero is true).
  bool flag(std::string_view suffix, bool absent);
  // As f32, but a key of another kind is not refused here: the validation's own refusal names it.
  float f32_left_to_validation(std::string_view suffix, float absent) const;

  // "{key} is stored as a string; expected an integer" for the first key read in a kind its field
  // cannot take.
  const Refusal& refusal() const { return refusal_; }

 private:
  template <class T>
  T read(std::string_view suffix, T absent,
         Expected<T> (*as)(std::string_view, const MetadataValue&));

  GgufContext* gguf_;
  std::string family_;
  Refusal refusal_;
};

}  // namespace parvelin::backends
