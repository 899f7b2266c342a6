// The page-native contract from the native side. The dispatcher and the
// framework hold their command tables to the contract at compile time; these
// tests show that the check catches each way a table can drift, that the
// commands the contract offers the page are granted to it, and that the
// payloads the native side serialises have the shapes the schema gives the
// page.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/audio_json.hpp"
#include "core/commands/dispatch.hpp"
#include "core/framework/acl.hpp"
#include "core/framework/invoke.hpp"
#include "core/ipc/contract.hpp"

namespace {

namespace json = boost::json;
using vantorell::ipc::ArgKind;
using vantorell::ipc::ArgShape;
using vantorell::ipc::CommandShape;
using vantorell::ipc::same_commands;

// Both comparisons run through same_commands, the function whose strictness the next test proves.
// A new, renamed or reordered command has to change in its table and in the contract together.
TEST(Contract, TheTablesAreTheContracts) {
  EXPECT_TRUE(same_commands(vantorell::commands::command_shapes(), vantorell::ipc::contract::kCommands));
  EXPECT_TRUE(
      same_commands(vantorell::framework::framework_command_shapes(), vantorell::ipc::contract::kFrameworkCommands));
}

// Each way a command table can drift from the contract is caught.
TEST(Contract, EveryDriftOfACommandTableIsCaught) {
  // The arguments of the correct table. Each array below departs from it in one respect only, so a
  // case that slips through points to the one property that is not compared.
  static constexpr std::array<ArgShape, 2> capture{ArgShape{"micDevice", ArgKind::OptionalText},
                                                   ArgShape{"speakerDevice", ArgKind::OptionalText}};
  static constexpr std::array<ArgShape, 2> renamed_key{ArgShape{"microphone", ArgKind::OptionalText},
                                                       ArgShape{"speakerDevice", ArgKind::OptionalText}};
  static constexpr std::array<ArgShape, 2> other_kind{ArgShape{"micDevice", ArgKind::RequiredText},
                                                      ArgShape{"speakerDevice", ArgKind::OptionalText}};
  // The same two entries in the other order: comparing them as a set would miss this.
  static constexpr std::array<ArgShape, 2> swapped{ArgShape{"speakerDevice", ArgKind::OptionalText},
                                                   ArgShape{"micDevice", ArgKind::OptionalText}};
  static constexpr std::array<ArgShape, 1> dropped_arg{ArgShape{"micDevice", ArgKind::OptionalText}};
  static constexpr std::array<ArgShape, 3> extra_arg{ArgShape{"micDevice", ArgKind::OptionalText},
                                                     ArgShape{"speakerDevice", ArgKind::OptionalText},
                                                     ArgShape{"record", ArgKind::OptionalBool}};
  // One command with arguments and one without, enough to rename, drop, add or swap a command.
  const std::vector<CommandShape> contract{{"start_capture", capture}, {"stop_capture", {}}};

  struct Case {
    const char* drift;
    std::vector<CommandShape> table;
  };
  const std::vector<Case> cases{
      {"a command renamed", {{"begin_capture", capture}, {"stop_capture", {}}}},
      {"a command's name in another case", {{"Start_capture", capture}, {"stop_capture", {}}}},
      {"an argument key renamed", {{"start_capture", renamed_key}, {"stop_capture", {}}}},
      {"an argument of another type", {{"start_capture", other_kind}, {"stop_capture", {}}}},
      {"arguments read in another order", {{"start_capture", swapped}, {"stop_capture", {}}}},
      {"an argument dropped", {{"start_capture", dropped_arg}, {"stop_capture", {}}}},
      {"an argument added", {{"start_capture", extra_arg}, {"stop_capture", {}}}},
      {"a command dropped", {{"start_capture", capture}}},
      {"a command added", {{"start_capture", capture}, {"stop_capture", {}}, {"pause_capture", {}}}},
      {"commands in another order", {{"stop_capture", {}}, {"start_capture", capture}}},
  };
  // The control case: without it, a comparison that refused everything would pass the loop below.
  EXPECT_TRUE(same_commands(contract, contract));
  for (const auto& c : cases) EXPECT_FALSE(same_commands(c.table, contract)) << c.drift;
}

TEST(Contract, TheFrameworkCommandsItOffersAreGrantedToThePage) {
  // The check runs one way. Each framework command of the contract must be granted, while a grant
  // that the contract does not list passes here.
  const auto granted = vantorell::framework::granted_commands();
  for (const auto& command : vantorell::ipc::contract::kFrameworkCommands) {
    EXPECT_NE(std::find(granted.begin(), granted.end(), command.name), granted.end()) << command.name;
  }
}

// ---- payload shapes ---------------------------------------------------------

json::value read_schema() {
  // The path starts from the source folder set at build time, so the test does not depend on the
  // folder it is run from. If the file cannot be opened the text stays empty, and json::parse
  // throws on it, which fails the test.
  std::ifstream in(std::string(VANTORELL_SOURCE_DIR) + "/src/core/ipc/contract.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Whether `value` is of the schema's TypeScript type `type`: string, number,
// boolean, null, a 'literal', T[], [A, B], a union of these, or a named type
// of the schema's "types".
class ShapeChecker {
 public:
  // Keeps a reference to the schema and no copy, so the schema must outlive the checker; the tests
  // declare it first.
  explicit ShapeChecker(const json::value& schema) : schema_(schema) {}

  // Takes the type apart from the outside in and calls itself on the pieces. The order of the
  // checks matters. Unions are split first, since 'a' | 'b' also begins and ends with a quote and
  // would pass for one literal. The [] suffix is tested before the leading bracket, so that [A,
  // B][] is an array of tuples. What is left is looked up as a named type.
  bool matches(const json::value& value, std::string_view type) const {
    type = trim(type);
    if (const auto bar = top_level(type, '|'); bar != std::string_view::npos) {
      // Only the first bar splits the type; the right part may hold more and is split again by the
      // recursive call. For 'compressing' | 'uploading' | 'done' the right part is 'uploading' |
      // 'done'.
      return matches(value, type.substr(0, bar)) || matches(value, type.substr(bar + 1));
    }
    if (type == "string") return value.is_string();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_bool();
    if (type == "null") return value.is_null();
    if (type.front() == '\'') return value.is_string() && value.as_string() == type.substr(1, type.size() - 2);
    if (type.ends_with("[]")) {
      if (!value.is_array()) return false;
      const auto element = type.substr(0, type.size() - 2);
      // An empty array fits every element type, since there is no item to refuse.
      return std::all_of(value.as_array().begin(), value.as_array().end(),
                         [&](const json::value& item) { return matches(item, element); });
    }
    if (type.front() == '[') return matches_tuple(value, type.substr(1, type.size() - 2));
    return matches_named(value, type);
  }

 private:
  // Splitting at a bar or comma leaves spaces around the pieces, and the exact comparisons with
  // names such as string would fail on them.
  static std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
  }

  // The first `separator` outside brackets and quotes.
  static std::size_t top_level(std::string_view type, char separator) {
    // Depth counts open square brackets. In [string | null, number] the bar stands at depth 1 and
    // is passed over, so the tuple is not split as a union. A T[] suffix raises the depth and
    // lowers it again at once.
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < type.size(); ++i) {
      // A bar, comma or bracket inside a quoted literal is text and must neither split the type
      // nor change the depth.
      if (type[i] == '\'') quoted = !quoted;
      if (quoted) continue;
      if (type[i] == '[') ++depth;
      if (type[i] == ']') --depth;
      if (type[i] == separator && depth == 0) return i;
    }
    return std::string_view::npos;
  }

  bool matches_tuple(const json::value& value, std::string_view items) const {
    if (!value.is_array()) return false;
    std::size_t index = 0;
    while (!items.empty()) {
      const auto comma = top_level(items, ',');
      // The index test comes first and keeps a short array from being read past its end: ["me"]
      // against [string, string] fails at index 1. For the last item comma is npos, and substr
      // then takes all the rest.
      if (index >= value.as_array().size() || !matches(value.as_array()[index], items.substr(0, comma))) return false;
      ++index;
      items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
    }
    // Items left over in the value mean that it is longer than the tuple.
    return index == value.as_array().size();
  }

  // An object with exactly the type's fields, in the type's order.
  bool matches_named(const json::value& value, std::string_view name) const {
    for (const auto& type : schema_.at("types").as_array()) {
      if (type.at("name").as_string() != name) continue;
      if (!value.is_object()) return false;
      const auto& fields = type.at("fields").as_array();
      const auto& object = value.as_object();
      // Equal counts let the loop advance both sides together without running past the object's
      // end. They also make any additional field a mismatch.
      if (object.size() != fields.size()) return false;
      // Boost.JSON objects iterate in insertion order, so the walk compares field order too: peak
      // before rms is refused although both names are present.
      auto member = object.begin();
      for (const auto& field : fields) {
        if (member->key() != field.at("name").as_string()) return false;
        if (!matches(member->value(), field.at("type").as_string())) return false;
        ++member;
      }
      return true;
    }
    // Reached when no schema type has this name, for example after a misspelling. Returning false
    // alone would let a case that expects a mismatch pass for the wrong reason, so the test is
    // failed outright.
    ADD_FAILURE() << "the schema names no type " << name;
    return false;
  }

  const json::value& schema_;
};

std::string payload_type(const json::value& schema, std::string_view event) {
  for (const auto& entry : schema.at("events").as_array()) {
    if (entry.at("name").as_string() == event) return std::string(entry.at("payload").as_string());
  }
  // An event missing from the schema fails the test here, with its name. The text returned after
  // it only gives the caller something to go on with.
  ADD_FAILURE() << "the schema names no event " << event;
  return "never";
}

// Finds the type a command's result has in the schema, in the same way as payload_type does for
// events.
std::string result_type(const json::value& schema, std::string_view command) {
  for (const auto& entry : schema.at("commands").as_array()) {
    if (entry.at("name").as_string() == command) return std::string(entry.at("result").as_string());
  }
  ADD_FAILURE() << "the schema names no command " << command;
  return "never";
}

TEST(Contract, TheNativePayloadsHaveTheSchemasShapes) {
  namespace audio = vantorell::audio;
  namespace event = vantorell::ipc::event;
  const json::value schema = read_schema();
  const ShapeChecker checker(schema);

  const audio::AudioDevice device{"alsa_input.usb", "USB Headset", true, false, false};
  // The second level has an empty name and a zero value, so the shape is checked at its plainest
  // values as well.
  const std::vector<audio::DeviceLevel> levels{{"alsa_input.usb", 0.25F}, {"", 0.0F}};
  json::array devices{audio::to_json(device)};
  json::array level_list;
  for (const auto& level : levels) level_list.push_back(audio::to_json(level));

  EXPECT_TRUE(checker.matches(devices, result_type(schema, "list_audio_devices")));
  EXPECT_TRUE(checker.matches(level_list, result_type(schema, "scan_audio_devices")));
  EXPECT_TRUE(checker.matches(audio::scan_round_json(levels), payload_type(schema, event::kScanRound)));
  // JSON has no NaN, so the second level checks that whatever to_json puts in its place still fits
  // the type the schema gives the page.
  for (const auto& level : {audio::AudioLevel{0.1F, 0.4F}, audio::AudioLevel{std::numeric_limits<float>::quiet_NaN(), 0.4F}}) {
    EXPECT_TRUE(checker.matches(audio::to_json(level), payload_type(schema, event::kAudioLevel)));
  }
}

// The checker itself refuses what the page's types would refuse.
TEST(Contract, ThePayloadCheckRefusesOtherShapes) {
  const json::value schema = read_schema();
  const ShapeChecker checker(schema);
  struct Case {
    const char* json;
    const char* type;
    bool matches;
  };
  // Accepted values stand beside near misses: fields in the wrong order, a field left out, a
  // number sent as text, a tuple one item short. The ScanRound cases go through a named type, an
  // array and a second named type, so they show that a fault deep inside is found. An integer 0
  // counts as a number.
  const Case cases[] = {
      {R"({"rms":0.1,"peak":null})", "AudioLevel", true},
      {R"({"peak":0.1,"rms":0.1})", "AudioLevel", false},
      {R"({"rms":0.1})", "AudioLevel", false},
      {R"({"rms":"0.1","peak":0.1})", "AudioLevel", false},
      {R"({"devices":[{"name":"a","rms":0}]})", "ScanRound", true},
      {R"({"devices":[{"name":"a"}]})", "ScanRound", false},
      {R"(["me","hello"])", "[string, string]", true},
      {R"(["me"])", "[string, string]", false},
      {R"("uploading")", "'compressing' | 'uploading' | 'done'", true},
      {R"("sent")", "'compressing' | 'uploading' | 'done'", false},
      {R"(null)", "string | null", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checker.matches(json::parse(c.json), c.type), c.matches) << c.json << " as " << c.type;
  }
}

}  // namespace
