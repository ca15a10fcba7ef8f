#include "model/token_text.h"

#include "model/unicode_text.h"

namespace parvelin::model {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append(OutputEvents& to, OutputEvents&& from) {
  for (OutputEvent& event : from) to.push_back(std::move(event));
}

}  // namespace

std::vector<std::string> Utf8Joiner::push(std::string_view bytes) {
  std::vector<std::string> texts;
  std::string joined;
  if (!held_.empty()) {
    joined = held_ + std::string(bytes);
    const Utf8Decoded first = decode_utf8(joined, 0);
    if (first.step == Utf8Step::kIncomplete) {
      held_ = std::move(joined);
      return texts;
    }
    if (first.step == Utf8Step::kInvalid) {
      // The held bytes cannot complete: give them up on their own so the new bytes keep their
      // token boundary.
      texts.push_back(flush());
      joined = std::string(bytes);
    }
    held_.clear();
    bytes = joined;
  }
  size_t tail = 0;
  std::string text = lossy_utf8(bytes, &tail);
  held_ = std::string(bytes.substr(bytes.size() - tail));
  if (!text.empty() || (tail == 0 && texts.empty())) texts.push_back(std::move(text));
  return texts;
}

std::string Utf8Joiner::flush() {
  std::string out;
  for (size_t pos = 0; pos < held_.size();) {
    out.append(kReplacement);
    const Utf8Decoded d = decode_utf8(held_, pos);
    pos += d.step == Utf8Step::kIncomplete ? held_.size() - pos : d.length;
  }
  held_.clear();
  return out;
}

OutputEvents TokenBytesParser::feed(std::string_view bytes) {
  OutputEvents events;
  for (const std::string& text : joiner_.push(bytes)) append(events, inner_->feed(text));
  return events;
}

OutputEvents TokenBytesParser::finish() {
  OutputEvents events;
  const std::string rest = joiner_.flush();
  if (!rest.empty()) append(events, inner_->feed(rest));
  append(events, inner_->finish());
  return events;
}

}  // namespace parvelin::model
