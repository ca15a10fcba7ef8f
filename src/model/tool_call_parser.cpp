#include "model/tool_call_parser.h"

#include "model/unicode_text.h"

namespace parvelin::model {

void AssemblerOutput::emit(OutputEvents& events, OutputEventKind kind, std::string_view text) {
  (kind == OutputEventKind::kContent ? content : reasoning).append(text);
  events.push_back({kind, std::string(text)});
}

Json parameter_value(std::string_view text, std::string_view fallback) {
  std::optional<Json> parsed = parse_json_document(trim(text));
  return parsed ? std::move(*parsed) : Json(std::string(fallback));
}

}  // namespace parvelin::model
