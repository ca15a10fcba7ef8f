// Client stop sequences over generated text: holds back tokens whose text may be the start of a
// stop sequence and cuts the output where one occurs, so a client never receives text that later
// turns out to belong to a stop sequence, even when the sequence spans several tokens.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "serve/worker/generation.h"

namespace parvelin::serve {

struct StopPush {
  std::vector<TokenRecord> released;
  bool stop_reached = false;
};

class StopMatcher {
 public:
  // Texts in request order; an empty text can never be matched and is ignored.
  explicit StopMatcher(std::vector<std::string> stop_sequences);

  StopPush push(TokenRecord record);

  // Releases the first `bytes` pending bytes: whole records only, unless a stop was reached, in
  // which case a record the cut falls inside is released cut short.
  std::vector<TokenRecord> release(std::size_t bytes, bool stop_reached);

  // Every record still held, in order; the matcher is empty afterwards.
  std::vector<TokenRecord> take_pending();

  const std::vector<TokenRecord>& pending() const { return pending_; }
  const std::string& pending_text() const { return pending_text_; }

 private:
  // Length of the longest proper prefix of a stop sequence, ending on one of its character
  // boundaries, that the pending text ends with.
  std::size_t hold_back() const;
  void rebuild_pending_text();

  std::vector<std::string> stop_sequences_;
  std::vector<TokenRecord> pending_;
  std::string pending_text_;
};

}  // namespace parvelin::serve
