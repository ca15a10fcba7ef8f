/*
 * Helpers for the worker's request and event records: text names for finish reasons, the
 * terminal-event test, and creation of a request's channel pairs.
 */
#include "serve/worker/generation.h"

namespace parvelin::serve {

std::string_view finish_reason_debug(FinishReason reason) {
  // Any reason other than Eos prints as Length.
  return reason == FinishReason::Eos ? "Eos" : "Length";
}

std::string_view finish_reason_log(FinishReason reason) {
  return reason == FinishReason::Eos ? "eos" : "length";
}

bool is_terminal(const GenerationEvent& event) {
  return std::holds_alternative<event::Finished>(event) ||
         std::holds_alternative<event::Error>(event);
}

// Replaces any channels the request already carried; the event channel is bounded by
// kEventChannelCapacity.
RequestChannels attach_channels(GenerationRequest& request) {
  auto [event_sender, event_receiver] = bounded_channel<GenerationEvent>(kEventChannelCapacity);
  auto [admission_sender, admission_receiver] = oneshot_channel<Admission>();
  request.events = std::move(event_sender);
  request.admission = std::move(admission_sender);
  return {std::move(event_receiver), std::move(admission_receiver)};
}

}  // namespace parvelin::serve
