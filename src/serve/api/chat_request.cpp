#include "serve/api/chat_request.h"

#include <cmath>
#include <iterator>
#include <span>
#include <variant>

#include "common/format.h"
#include "serve/api/chat_request_fields.h"

namespace parvelin::serve {
namespace {

using namespace request_fields;

// What a value was, for "invalid type" messages.
std::string found_text(const Json& value, const std::string* lexeme) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + (lexeme ? *lexeme : value.dump()) + "`";
    case Json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

// Passes every character to the parser while remembering how far it has read, so that an error
// found in a callback can say where it is.
class TrackedInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedInput(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackedInput& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  TrackedInput operator++(int) {
    TrackedInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedInput& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

std::string with_position(std::string text, std::string_view body, size_t end) {
  end = std::min(end, body.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return text + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

// The reader's own words, without its exception tag and its position (added in our form).
std::string syntax_text(const std::string& what) {
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    const size_t colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

struct RecordFrame {
  RecordKind record;
  bool array_form;
  std::string path;
  size_t elements = 0;               // array form: elements begun so far
  const FieldSpec* field = nullptr;  // object form: the field whose value comes next
  uint32_t seen = 0;                 // object form: fields whose key was read
};

// A container inside a generic value being built.
struct ValueFrame {
  Json* container;
  std::string key;
};

struct SkipFrame {};

using Frame = std::variant<RecordFrame, ValueFrame, SkipFrame>;

// Where the value that starts now goes.
struct Slot {
  enum class Kind { kRoot, kField, kGeneric, kSkip } kind;
  const FieldSpec* field = nullptr;
  std::string path;
};

std::string join_path(const std::string& base, std::string_view key) {
  return base.empty() ? std::string(key) : base + "." + std::string(key);
}

class RequestReader {
 public:
  explicit RequestReader(std::string_view body) : body_(body), furthest_(body.data()) {}

  const char** furthest() { return &furthest_; }
  ChatCompletionRequest& request() { return request_; }
  std::optional<RequestDecodeError>& error() { return error_; }

  // nlohmann SAX interface.
  bool null() { return on_scalar(Json(nullptr), nullptr, false); }
  bool boolean(bool value) { return on_scalar(Json(value), nullptr, false); }
  bool number_integer(int64_t value) { return on_scalar(Json(value), nullptr, true); }
  bool number_unsigned(uint64_t value) { return on_scalar(Json(value), nullptr, true); }
  bool number_float(double value, const std::string& lexeme) {
    return on_scalar(Json(value), &lexeme, true);
  }
  bool string(std::string& value) { return on_scalar(Json(std::move(value)), nullptr, false); }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(size_t) { return on_open(true); }
  bool start_array(size_t) { return on_open(false); }
  bool end_object() { return on_close(); }
  bool end_array() { return on_close(); }
  bool key(std::string& key);
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception& e) {
    error_ = RequestDecodeError{RequestDecodeErrorKind::kSyntax,
                                with_position(syntax_text(e.what()), body_, position)};
    return false;
  }

 private:
  size_t consumed() const { return static_cast<size_t>(furthest_ - body_.data()); }
  // The end of the token just read; a number is only known to be complete once the character
  // after it was read.
  size_t token_end(bool number) const {
    size_t end = consumed();
    if (number && end > 0 && (body_[end - 1] < '0' || body_[end - 1] > '9')) --end;
    return end;
  }

  bool fail(RequestDecodeErrorKind kind, const std::string& path, const std::string& text,
            size_t end) {
    const std::string located = path.empty() ? text : path + ": " + text;
    error_ = RequestDecodeError{kind, with_position(located, body_, end)};
    return false;
  }
  bool fail_data(const std::string& path, const std::string& text, size_t end) {
    return fail(RequestDecodeErrorKind::kData, path, text, end);
  }
  bool wrong_type(const Slot& slot, std::string_view expected, const std::string& found,
                  bool number) {
    return fail_data(slot.path, "invalid type: " + found + ", expected " + std::string(expected),
                     token_end(number));
  }

  Slot take_slot(bool* ok);
  bool on_scalar(Json value, const std::string* lexeme, bool number);
  bool on_open(bool object);
  bool on_close();
  bool store_scalar(const Slot& slot, Json&& value, const std::string* lexeme, bool number);
  bool store_unsigned(const Slot& slot, const Json& value, const std::string* lexeme, bool number);
  void add_generic(Json&& value);
  bool finish_record(const RecordFrame& frame);

  std::string_view body_;
  const char* furthest_;
  ChatCompletionRequest request_;
  std::optional<RequestDecodeError> error_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  Json generic_root_;                         // the generic value being built
  const FieldSpec* generic_field_ = nullptr;  // its field
};

bool RequestReader::key(std::string& key) {
  Frame& top = frames_.back();
  if (auto* value = std::get_if<ValueFrame>(&top)) {
    value->key = std::move(key);
    return true;
  }
  auto* record = std::get_if<RecordFrame>(&top);
  if (record == nullptr) return true;  // skipped value
  const RecordSpec& spec = record_spec(record->record);
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key != key) continue;
    if (record->seen & (1u << i)) {
      return fail_data(record->path, "duplicate field `" + key + "`", consumed());
    }
    record->seen |= 1u << i;
    record->field = &spec.fields[i];
    return true;
  }
  if (spec.closed) {
    std::string text = "unknown field `" + key + "`, expected one of ";
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      text += (i == 0 ? "`" : ", `") + std::string(spec.fields[i].key) + "`";
    }
    return fail_data(record->path, text, consumed());
  }
  record->field = nullptr;
  if (record->record == RecordKind::kRequest) {
    for (const FieldSpec& option : checked_option_fields()) {
      if (option.key == key) record->field = &option;
    }
  }
  return true;
}

Slot RequestReader::take_slot(bool* ok) {
  *ok = true;
  if (frames_.empty()) return {Slot::Kind::kRoot, nullptr, ""};
  Frame& top = frames_.back();
  if (std::holds_alternative<ValueFrame>(top)) return {Slot::Kind::kGeneric, nullptr, {}};
  if (std::holds_alternative<SkipFrame>(top)) return {Slot::Kind::kSkip, nullptr, {}};
  auto& record = std::get<RecordFrame>(top);
  if (!record.array_form) {
    if (record.field == nullptr) return {Slot::Kind::kSkip, nullptr, {}};
    return {Slot::Kind::kField, record.field, join_path(record.path, record.field->key)};
  }
  const RecordSpec& spec = record_spec(record.record);
  if (record.elements >= spec.fields.size()) {
    *ok = fail(RequestDecodeErrorKind::kSyntax, record.path,
               "too many elements, expected " + std::string(spec.name) + " with " +
                   std::to_string(spec.fields.size()) + " elements",
               consumed());
    return {Slot::Kind::kSkip, nullptr, {}};
  }
  const size_t index = record.elements++;
  return {Slot::Kind::kField, &spec.fields[index], record.path + "[" + std::to_string(index) + "]"};
}

bool RequestReader::on_scalar(Json value, const std::string* lexeme, bool number) {
  bool ok = false;
  const Slot slot = take_slot(&ok);
  if (!ok) return false;
  switch (slot.kind) {
    case Slot::Kind::kRoot:
      return wrong_type(slot, record_spec(RecordKind::kRequest).name, found_text(value, lexeme),
                        number);
    case Slot::Kind::kGeneric:
      add_generic(std::move(value));
      return true;
    case Slot::Kind::kSkip:
      return true;
    case Slot::Kind::kField:
      return store_scalar(slot, std::move(value), lexeme, number);
  }
  return true;
}

bool RequestReader::store_scalar(const Slot& slot, Json&& value, const std::string* lexeme,
                                 bool number) {
  const FieldSpec& field = *slot.field;
  if (value.is_null() && field.null_is_absent) return true;
  const auto mismatch = [&] {
    return wrong_type(slot, expected_text(field.kind), found_text(value, lexeme), number);
  };
  switch (field.kind) {
    case FieldKind::kString:
      if (!value.is_string()) return mismatch();
      field.store(request_, value.get<std::string>());
      return true;
    case FieldKind::kBool:
      if (!value.is_boolean()) return mismatch();
      field.store(request_, value.get<bool>());
      return true;
    case FieldKind::kF32:
      if (value.is_number_float()) {
        field.store(request_, nearest_f32(value.get<double>()));
      } else if (value.is_number_unsigned()) {
        field.store(request_, static_cast<float>(value.get<uint64_t>()));
      } else if (value.is_number_integer()) {
        field.store(request_, static_cast<float>(value.get<int64_t>()));
      } else {
        return mismatch();
      }
      return true;
    case FieldKind::kUsize:
    case FieldKind::kU64:
      return store_unsigned(slot, value, lexeme, number);
    case FieldKind::kAnyValue:
      field.store(request_, std::move(value));
      return true;
    case FieldKind::kValueList:
    case FieldKind::kStreamOptions:
    case FieldKind::kKwargs:
      return mismatch();
  }
  return true;
}

bool RequestReader::store_unsigned(const Slot& slot, const Json& value, const std::string* lexeme,
                                   bool number) {
  const FieldSpec& field = *slot.field;
  if (value.is_number_unsigned()) {
    field.store(request_, value.get<uint64_t>());
    return true;
  }
  if (value.is_number_integer()) {
    // Only negative integers arrive signed.
    return fail_data(slot.path,
                     "invalid value: " + found_text(value, lexeme) + ", expected " +
                         std::string(expected_text(field.kind)),
                     token_end(number));
  }
  return wrong_type(slot, expected_text(field.kind), found_text(value, lexeme), number);
}

void RequestReader::add_generic(Json&& value) {
  auto& frame = std::get<ValueFrame>(frames_.back());
  if (frame.container->is_array()) {
    frame.container->push_back(std::move(value));
  } else {
    (*frame.container)[frame.key] = std::move(value);
  }
}

bool RequestReader::on_open(bool object) {
  if (++depth_ > kMaxRequestNesting) {
    return fail(RequestDecodeErrorKind::kSyntax, "", "recursion limit exceeded", consumed());
  }
  bool ok = false;
  const Slot slot = take_slot(&ok);
  if (!ok) return false;
  const Json empty = object ? Json::object() : Json::array();
  switch (slot.kind) {
    case Slot::Kind::kRoot:
      frames_.push_back(RecordFrame{RecordKind::kRequest, !object, ""});
      return true;
    case Slot::Kind::kSkip:
      frames_.push_back(SkipFrame{});
      return true;
    case Slot::Kind::kGeneric: {
      auto& parent = std::get<ValueFrame>(frames_.back());
      Json* child = nullptr;
      if (parent.container->is_array()) {
        parent.container->push_back(empty);
        child = &parent.container->back();
      } else {
        child = &((*parent.container)[parent.key] = empty);
      }
      frames_.push_back(ValueFrame{child, {}});
      return true;
    }
    case Slot::Kind::kField:
      break;
  }
  const FieldSpec& field = *slot.field;
  if (is_record(field.kind)) {
    field.store(request_, Json());
    frames_.push_back(RecordFrame{record_of(field.kind), !object, slot.path});
    return true;
  }
  const bool generic =
      field.kind == FieldKind::kAnyValue || (field.kind == FieldKind::kValueList && !object);
  if (!generic) {
    return wrong_type(slot, expected_text(field.kind), object ? "map" : "sequence", false);
  }
  generic_root_ = empty;
  generic_field_ = &field;
  frames_.push_back(ValueFrame{&generic_root_, {}});
  return true;
}

bool RequestReader::on_close() {
  --depth_;
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  if (auto* record = std::get_if<RecordFrame>(&frame)) return finish_record(*record);
  const auto* value = std::get_if<ValueFrame>(&frame);
  if (value != nullptr && value->container == &generic_root_) {
    generic_field_->store(request_, std::move(generic_root_));
    generic_root_ = Json();
  }
  return true;
}

bool RequestReader::finish_record(const RecordFrame& frame) {
  const RecordSpec& spec = record_spec(frame.record);
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (!spec.fields[i].required) continue;
    if (frame.array_form && frame.elements <= i) {
      return fail_data(frame.path,
                       "invalid length " + std::to_string(i) + ", expected " +
                           std::string(spec.name) + " with " + std::to_string(spec.fields.size()) +
                           " elements",
                       consumed());
    }
    if (!frame.array_form && !(frame.seen & (1u << i))) {
      return fail_data(frame.path, "missing field `" + std::string(spec.fields[i].key) + "`",
                       consumed());
    }
  }
  return true;
}

}  // namespace

Result<ChatCompletionRequest, RequestDecodeError> decode_chat_request(std::string_view body) {
  RequestReader reader(body);
  const TrackedInput first(body.data(), reader.furthest());
  const TrackedInput last(body.data() + body.size(), reader.furthest());
  const bool ok = Json::sax_parse(first, last, &reader, Json::input_format_t::json,
                                  /*strict=*/false);
  if (!ok || reader.error()) {
    if (reader.error()) return unexpected(std::move(*reader.error()));
    return unexpected(RequestDecodeError{RequestDecodeErrorKind::kSyntax, "unreadable body"});
  }
  // A second value after the first would otherwise be dropped without a word.
  const size_t end = static_cast<size_t>(*reader.furthest() - body.data());
  const size_t trailing = body.find_first_not_of(" \t\r\n", end);
  if (trailing != std::string_view::npos) {
    return unexpected(RequestDecodeError{RequestDecodeErrorKind::kData,
                                         with_position("trailing characters", body, trailing + 1)});
  }
  return std::move(reader.request());
}

}  // namespace parvelin::serve
