/*
 * Converts between the relay's JSON text and the program's message types. An incoming text goes
 * through a SAX parser whose handler flattens the outermost object or array into a list of
 * members. A string tag, the `type` member or the array's first element, then picks the
 * alternative, and Fields reads that alternative's members by name or by position. Malformed input
 * comes back as an Error, never as a partly filled message. In the other direction, the start
 * message is built as a JSON object and serialized.
 */
#include "core/relay/protocol.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace vantorell::relay {
namespace json = boost::json;

namespace {

// Nesting deeper than this is refused, whatever part of the text it is in.
constexpr std::size_t kMaxDepth = 127;

// What a message's members are, as far as any alternative cares: nested
// arrays and objects are only ever ignored, so they are kept as a kind.
struct Scalar {
  // Only Bool fills `boolean` and only String fills `text`. A number keeps just its kind, since no
  // alternative reads its value.
  enum class Kind { Null, Bool, String, Number, Nested };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
};

struct Member {
  std::string key;  // empty in the array form
  Scalar value;
};

// A SAX handler that keeps the members of the outermost object (or the
// elements of the outermost array) and skips everything below them. Unlike
// a DOM parse it sees duplicated member names.
class TopLevelHandler {
 public:
  // basic_parser takes these four limits from its handler. At the largest size_t they refuse
  // nothing, so of the parser's limits only the nesting depth restricts a message.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // None until the first value is seen. Other is a bare scalar such as 5 or "x", which
  // parse_server_msg refuses.
  enum class Form { None, Object, Array, Other };
  Form form = Form::None;
  std::vector<Member> members;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // Returning true tells the parser to go on; a callback that returned false would have to set the
  // error code as well.
  bool on_object_begin(json::error_code&) { return open(Form::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(Form::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  // A key may arrive in pieces, the last of them through on_key, so both append. The depth check
  // keeps nested names out: in {"a":{"b":1}} the "a" is taken at depth 1 and the "b" at depth 2 is
  // skipped.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) string_.append(s.data(), s.size());
    return true;
  }
  // Gets the last piece, or the whole string if it came in one. The buffer is cleared after the
  // move because a moved-from string has no specified content and the next value appends to it.
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      string_.append(s.data(), s.size());
      Scalar value{Scalar::Kind::String, false, std::move(string_)};
      string_.clear();
      add(std::move(value));
    } else if (depth_ == 0) {
      form = Form::Other;
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(Scalar::Kind::Number); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(Scalar::Kind::Number); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(Scalar::Kind::Number); }
  bool on_bool(bool b, json::error_code&) {
    if (depth_ == 1) add(Scalar{Scalar::Kind::Bool, b, {}});
    if (depth_ == 0) form = Form::Other;
    return true;
  }
  bool on_null(json::error_code&) { return scalar(Scalar::Kind::Null); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The depth is tested before it grows, so a container counts as a member of its parent. In
  // {"x":[1,2]} the bracket is met at depth 1 and adds "x" as Nested; the numbers come at depth 2
  // and are ignored.
  bool open(Form kind) {
    if (depth_ == 0) form = kind;
    if (depth_ == 1) add(Scalar{Scalar::Kind::Nested, false, {}});
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(Scalar::Kind kind) {
    if (depth_ == 1) add(Scalar{kind, false, {}});
    if (depth_ == 0) form = Form::Other;
    return true;
  }
  // Pairs the value with the key collected just before it. Array elements have no key, so theirs
  // stays empty.
  void add(Scalar value) {
    members.push_back({std::move(key_), std::move(value)});
    key_.clear();
  }

  // How many containers are open: 0 outside the top-level value, 1 directly inside the outermost
  // one.
  std::size_t depth_ = 0;
  std::string key_;
  std::string string_;
};

Error fail(std::string text) { return make_error(std::move(text)); }

// The members an alternative reads, by name (object form) or by position
// after the tag (array form).
class Fields {
 public:
  // Keeps a reference, so the member list must outlive this object.
  Fields(const std::vector<Member>& members, bool by_position) : members_(members), by_position_(by_position) {}

  // The member at `position` (array form) or named `name` (object form);
  // null when missing. An error when the name occurs more than once.
  Result<const Scalar*> find(const char* name, std::size_t position) const {
    if (by_position_) {
      // Element 0 is the tag.
      return position + 1 < members_.size() ? &members_[position + 1].value : nullptr;
    }
    // The scan goes on after a match to catch a second one. Names no alternative asks for may
    // repeat unnoticed.
    const Scalar* found = nullptr;
    for (const auto& member : members_) {
      if (member.key != name) continue;
      if (found != nullptr) return fail(std::string("duplicated member ") + name);
      found = &member.value;
    }
    return found;
  }

  // A null counts as present but of the wrong kind, so it is an error here.
  Result<std::string> text(const char* name, std::size_t position) const {
    auto found = find(name, position);
    if (!found) return found.error();
    if (found.value() == nullptr) return fail(std::string("missing member ") + name);
    if (found.value()->kind != Scalar::Kind::String) return fail(std::string(name) + " is not a string");
    return found.value()->text;
  }

  Result<bool> boolean(const char* name, std::size_t position) const {
    auto found = find(name, position);
    if (!found) return found.error();
    if (found.value() == nullptr) return fail(std::string("missing member ") + name);
    if (found.value()->kind != Scalar::Kind::Bool) return fail(std::string(name) + " is not a boolean");
    return found.value()->boolean;
  }

  // Too many elements in the array form.
  bool over(std::size_t count) const { return by_position_ && members_.size() > count + 1; }

 private:
  const std::vector<Member>& members_;
  bool by_position_;
};

// `count` is the number of elements allowed after the tag: ["turn","a","b"] has 3 where 1 + 1 are
// allowed, and is refused. Surplus members of an object are ignored.
template <class T>
Result<ServerMsg> done(const Fields& fields, std::size_t count, Result<T> value) {
  if (!value) return value.error();
  if (fields.over(count)) return fail("too many elements");
  return ServerMsg{std::move(value.value())};
}

// A missing id is accepted like a null one, so ["ready"] alone is valid.
Result<ServerMsg> parse_ready(const Fields& fields) {
  auto found = fields.find("tracking_id", 0);
  if (!found) return found.error();
  const Scalar* id = found.value();
  ServerMsg::Ready ready;
  if (id != nullptr && id->kind == Scalar::Kind::String) {
    ready.tracking_id = id->text;
  } else if (id != nullptr && id->kind != Scalar::Kind::Null) {
    return fail("tracking_id is neither a string nor null");
  }
  return done(fields, 1, Result<ServerMsg::Ready>(std::move(ready)));
}

// All three members are required; a missing "final" is an error and does not default to false.
Result<ServerMsg> parse_transcript(const Fields& fields) {
  auto speaker = fields.text("speaker", 0);
  if (!speaker) return speaker.error();
  auto text = fields.text("text", 1);
  if (!text) return text.error();
  auto is_final = fields.boolean("final", 2);
  if (!is_final) return is_final.error();
  return done(fields, 3,
              Result<ServerMsg::Transcript>(ServerMsg::Transcript{speaker.value(), text.value(), is_final.value()}));
}

// T must be an aggregate whose one member is a string; `name` is used only in the object form and
// in error texts.
template <class T>
Result<ServerMsg> parse_one_text(const Fields& fields, const char* name) {
  auto text = fields.text(name, 0);
  if (!text) return text.error();
  return done(fields, 1, Result<T>(T{std::move(text.value())}));
}

// Tags match exactly, case included. An unknown one is an error, which wait_for_ready skips, so a
// new kind of message does not end the set-up.
Result<ServerMsg> by_tag(std::string_view tag, const Fields& fields) {
  if (tag == "ready") return parse_ready(fields);
  if (tag == "transcript") return parse_transcript(fields);
  if (tag == "tip_delta") return parse_one_text<ServerMsg::TipDelta>(fields, "text");
  if (tag == "tip_done") return parse_one_text<ServerMsg::TipDone>(fields, "text");
  if (tag == "interviewer") return parse_one_text<ServerMsg::Interviewer>(fields, "text");
  if (tag == "turn") return parse_one_text<ServerMsg::Turn>(fields, "speaker");
  if (tag == "tts_start") return done(fields, 0, Result<ServerMsg::TtsStart>(ServerMsg::TtsStart{}));
  if (tag == "error") return parse_one_text<ServerMsg::Error>(fields, "message");
  return fail("unknown type");
}

// The tag of the object form: `type` exactly once, as a string.
Result<std::string> object_tag(const std::vector<Member>& members) {
  const Scalar* type = nullptr;
  // Every member is examined, since the tag need not come first.
  for (const auto& member : members) {
    if (member.key != "type") continue;
    if (type != nullptr) return fail("duplicated type");
    type = &member.value;
  }
  if (type == nullptr) return fail("missing type");
  if (type->kind != Scalar::Kind::String) return fail("type is not a string");
  return type->text;
}

}  // namespace

Result<ServerMsg> parse_server_msg(std::string_view text) {
  // Apart from the depth the defaults hold, so comments and trailing commas are parse errors.
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<TopLevelHandler> parser(options);
  json::error_code ec;
  // The false says no more input follows, so a truncated text is an error instead of a pause. The
  // parser stops after one complete value: for {"type":"ready"}x it uses 16 of 17 characters,
  // which the next check but one refuses.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return fail(ec.message());
  if (used != text.size()) return fail("characters after the value");

  const TopLevelHandler& handler = parser.handler();
  if (handler.form == TopLevelHandler::Form::Object) {
    auto tag = object_tag(handler.members);
    if (!tag) return tag.error();
    return by_tag(tag.value(), Fields(handler.members, false));
  }
  if (handler.form == TopLevelHandler::Form::Array) {
    const auto& elements = handler.members;
    if (elements.empty() || elements[0].value.kind != Scalar::Kind::String) return fail("no tag");
    return by_tag(elements[0].value.text, Fields(elements, true));
  }
  return fail("not an object or an array");
}

std::string build_start_message(const StartOptions& options) {
  // Inserted in ascending byte order of the names; serialize keeps the
  // insertion order and writes compactly.
  json::object start;
  // An empty context is left out like an absent one, while an empty mode or interview type is
  // still written. With only mode "a" set the result is {"mode":"a","type":"start"}.
  if (options.context && !options.context->empty()) start["context"] = *options.context;
  if (options.include_resume) start["include_resume"] = true;
  if (options.interview_type) start["interview_type"] = *options.interview_type;
  if (options.mode) start["mode"] = *options.mode;
  start["type"] = "start";
  return json::serialize(start);
}

}  // namespace vantorell::relay
