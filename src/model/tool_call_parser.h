// The streaming output assembler of a model family: it takes the generated text one token at a
// time and sorts it into visible content, reasoning and tool calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/json_text.h"

namespace parvelin::model {

enum class OutputEventKind { kContent, kReasoning };

// A piece of output that is safe to show; the text is valid UTF-8.
struct OutputEvent {
  OutputEventKind kind;
  std::string text;

  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};

struct ParsedToolCall {
  std::string name;
  Json arguments = Json::object();  // members in ascending key order

  friend bool operator==(const ParsedToolCall&, const ParsedToolCall&) = default;
};

using OutputEvents = std::vector<OutputEvent>;

class ToolCallParser {
 public:
  virtual ~ToolCallParser() = default;

  // The text of one generated token. Events come back in text order.
  virtual OutputEvents feed(std::string_view piece) = 0;
  // Flushes what is still held back; called once, after the last piece.
  virtual OutputEvents finish() = 0;
  virtual bool has_tool_calls() const = 0;
  // Totals of every content and reasoning event returned so far.
  virtual const std::string& content() const = 0;
  virtual const std::string& reasoning() const = 0;
  virtual const std::vector<ParsedToolCall>& tool_calls() const = 0;
};

// State every assembler shares: the mode, the two running totals and the calls parsed so far.
enum class AssemblerMode { kReasoning, kContent, kToolCall };

struct AssemblerOutput {
  std::string content;
  std::string reasoning;
  std::vector<ParsedToolCall> calls;

  // Appends an event for `text` to `events` and adds the text to the matching total.
  void emit(OutputEvents& events, OutputEventKind kind, std::string_view text);
};

// A parameter value written by the model: the trimmed text parsed as one JSON document, or,
// when it is not JSON, a JSON text holding `fallback`.
Json parameter_value(std::string_view text, std::string_view fallback);

}  // namespace parvelin::model
