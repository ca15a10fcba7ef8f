/*
 * push appends each record to pending_ and its text to pending_text_. It then either cuts at the
 * earliest stop match or releases all but the tail that could still start a stop sequence. release
 * moves whole records off the front and rebuilds pending_text_ from what remains, which keeps the
 * two in step.
 */
#include "serve/worker/stop_matcher.h"

#include <algorithm>
#include <string_view>

namespace parvelin::serve {
namespace {

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

StopMatcher::StopMatcher(std::vector<std::string> stop_sequences)
    : stop_sequences_(std::move(stop_sequences)) {
  // find("") returns 0, so an empty stop would end every request at its first token.
  std::erase_if(stop_sequences_, [](const std::string& s) { return s.empty(); });
}

StopPush StopMatcher::push(TokenRecord record) {
  // With no stops every record passes straight through and nothing is ever pending.
  if (stop_sequences_.empty()) {
    StopPush result;
    result.released.push_back(std::move(record));
    return result;
  }
  pending_text_ += record.text;
  pending_.push_back(std::move(record));

  std::size_t cut = std::string::npos;
  for (const std::string& stop : stop_sequences_) {
    // The earliest start over all stop sequences wins, whichever sequence matched.
    cut = std::min(cut, pending_text_.find(stop));
  }
  if (cut != std::string::npos) {
    // Text from the cut onward is dropped together with every record after it.
    StopPush result{release(cut, true), true};
    pending_.clear();
    pending_text_.clear();
    return result;
  }
  const std::size_t held = hold_back();
  // For pending text "hello wor" and stop "world", hold_back is 3, so 6 bytes are free. A record
  // "lo wor" crossing that boundary stays held as a whole.
  const std::size_t free = pending_text_.size() > held ? pending_text_.size() - held : 0;
  return {release(free, false), false};
}

std::vector<TokenRecord> StopMatcher::release(std::size_t bytes, bool stop_reached) {
  std::vector<TokenRecord> released;
  std::size_t taken = 0;
  // Stops at the first record that does not fit entirely within the remaining bytes.
  while (taken < pending_.size() && pending_[taken].text.size() <= bytes) {
    bytes -= pending_[taken].text.size();
    released.push_back(std::move(pending_[taken]));
    ++taken;
  }
  // The partial record keeps its other fields; only its text is truncated to the bytes before the
  // cut.
  if (stop_reached && bytes > 0 && taken < pending_.size()) {
    TokenRecord partial = pending_[taken];
    partial.text.resize(bytes);
    released.push_back(std::move(partial));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  rebuild_pending_text();
  return released;
}

std::vector<TokenRecord> StopMatcher::take_pending() {
  std::vector<TokenRecord> records = std::move(pending_);
  pending_.clear();
  pending_text_.clear();
  return records;
}

std::size_t StopMatcher::hold_back() const {
  const std::string_view text = pending_text_;
  std::size_t best = 0;
  for (const std::string& stop : stop_sequences_) {
    // Only proper prefixes are tried, since a full match would already have been cut. Non-empty
    // stops make size()-1 safe, and lengths not above best are skipped.
    for (std::size_t len = std::min(stop.size() - 1, text.size()); len > best; --len) {
      // A prefix ending just before a continuation byte would split a character, so that length is
      // not held.
      if (is_utf8_continuation(stop[len])) continue;
      if (text.ends_with(std::string_view(stop).substr(0, len))) {
        best = len;
        break;
      }
    }
  }
  return best;
}

void StopMatcher::rebuild_pending_text() {
  pending_text_.clear();
  for (const TokenRecord& record : pending_) pending_text_ += record.text;
}

}  // namespace parvelin::serve
