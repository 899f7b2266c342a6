// The service's messages as the program reads them, and the start message
// as it writes it.
#include <gtest/gtest.h>

#include <string>

#include "core/relay/protocol.hpp"

namespace vantorell::relay {
namespace {

// Feeds texts to parse_server_msg and compares the message, or the failure, that comes back; then
// gives build_start_message its fields and compares the exact bytes. A server message may be an
// object with a "type" member or an array with the type first and the members after it in a fixed
// order. No test shares state with another.
std::string nested(std::size_t levels) {
  // `levels` arrays deep, inside an ignored member of a "tts_start" object.
  std::string inner = std::string(levels - 1, '[') + std::string(levels - 1, ']');
  return R"({"type":"tts_start","x":)" + inner + "}";
}

TEST(RelayParse, TextsThatAreNoServerMessageFail) {
  // Types are matched by exact case, and a known member may appear only once. An array may hold
  // neither too few nor too many elements. After the value only JSON white space may follow, and
  // "\v" is not among it.
  const std::string failing[] = {
      R"({"type":"Ready"})",
      R"({"type":"READY"})",
      R"({"type":"bogus"})",
      R"({})",
      R"({"type":1})",
      R"({"type":"ready","type":"ready"})",
      R"({"type":"ready","tracking_id":5})",
      R"({"type":"ready","tracking_id":"a","tracking_id":"b"})",
      R"({"type":"transcript","speaker":"You","text":"hi"})",
      R"({"type":"transcript","speaker":"You","text":"hi","final":"true"})",
      R"({"type":"tip_done","text":"a","text":"b"})",
      R"({"type":"tip_delta","text":null})",
      R"({"type":"error"})",
      R"({"type":"turn"})",
      R"(["turn"])",
      R"(["turn","You","extra"])",
      R"(["tts_start",1])",
      R"(["ready",1])",
      R"([])",
      R"([1,"x"])",
      R"("ready")",
      R"(42)",
      R"({"type":"ready"}x)",
      R"({"type":"ready"} {})",
      R"({"type":"ready"})" "\v",
      "",
      "   ",
      R"({"type":"ready",})",
  };
  for (const auto& text : failing) EXPECT_FALSE(parse_server_msg(text).ok()) << text;
}

TEST(RelayParse, ReadyAndItsTrackingId) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // A missing tracking id and a null one both give no value, while an empty string stays an empty
  // string. Members may come in any order, and the array form may leave the id out.
  const Case cases[] = {
      {R"({"type":"ready"})", std::nullopt},
      {R"({"type":"ready","tracking_id":null})", std::nullopt},
      {R"({"type":"ready","tracking_id":""})", ""},
      {R"({"tracking_id":"t-1","type":"ready"})", "t-1"},
      {"\t\r\n " R"({"type":"ready","tracking_id":"t-2"})" " \n", "t-2"},
      {R"(["ready"])", std::nullopt},
      {R"(["ready","t-3"])", "t-3"},
      {R"(["ready",null])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_msg(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    const auto* ready = std::get_if<ServerMsg::Ready>(&parsed->value);
    ASSERT_NE(ready, nullptr) << c.text;
    EXPECT_EQ(ready->tracking_id, c.id) << c.text;
  }
}

TEST(RelayParse, EachAlternativeWithItsMembers) {
  auto transcript = parse_server_msg(R"({"final":true,"text":"Hello \"you\"","type":"transcript","speaker":"Them"})");
  ASSERT_TRUE(transcript.ok());
  const auto& t = std::get<ServerMsg::Transcript>(transcript->value);
  EXPECT_EQ(t.speaker, "Them");
  EXPECT_EQ(t.text, "Hello \"you\"");
  EXPECT_TRUE(t.is_final);

  // In the array form the place decides: speaker, text, then the final flag.
  auto array = parse_server_msg(R"(["transcript","You","",false])");
  ASSERT_TRUE(array.ok());
  EXPECT_FALSE(std::get<ServerMsg::Transcript>(array->value).is_final);

  EXPECT_EQ(std::get<ServerMsg::TipDelta>(parse_server_msg(R"({"type":"tip_delta","text":"Sm"})")->value).text, "Sm");
  EXPECT_EQ(std::get<ServerMsg::TipDone>(parse_server_msg(R"({"type":"tip_done","text":"\u00e9"})")->value).text,
            "\xC3\xA9");
  EXPECT_EQ(std::get<ServerMsg::Interviewer>(parse_server_msg(R"({"type":"interviewer","text":"Q"})")->value).text,
            "Q");
  EXPECT_EQ(std::get<ServerMsg::Turn>(parse_server_msg(R"(["turn","You"])")->value).speaker, "You");
  EXPECT_EQ(std::get<ServerMsg::Error>(parse_server_msg(R"({"type":"error","message":"bad"})")->value).message,
            "bad");
  // Members the alternative does not have are ignored, whatever they hold.
  auto tts = parse_server_msg(R"({"type":"tts_start","a":{"b":[1,2,{"c":null}]},"a":[],"text":5})");
  ASSERT_TRUE(tts.ok());
  EXPECT_TRUE(std::holds_alternative<ServerMsg::TtsStart>(tts->value));
  // The doubled "text" lies inside an ignored member, so it does not count as a repeat of the
  // message's own.
  EXPECT_TRUE(parse_server_msg(R"({"type":"tip_done","text":"a","extra":{"text":"b","text":"c"}})").ok());
}

TEST(RelayParse, AtMost127LevelsOfNesting) {
  // The outer object counts as a level: nested(127) is that object around 126 arrays and just
  // fits, and one array more fails.
  EXPECT_TRUE(parse_server_msg(nested(127)).ok());
  EXPECT_FALSE(parse_server_msg(nested(128)).ok());
}

TEST(RelayStartMessage, MembersOnlyUnderTheirConditionsInByteOrder) {
  // An empty context is left out, as is a false resume flag. An empty mode or interview type is
  // still sent, as the third case shows; only an absent one is dropped.
  EXPECT_EQ(build_start_message({"", "coaching", std::nullopt, false}), R"({"mode":"coaching","type":"start"})");
  EXPECT_EQ(build_start_message({}), R"({"type":"start"})");
  EXPECT_EQ(build_start_message({std::nullopt, "", "", false}), R"({"interview_type":"","mode":"","type":"start"})");
  EXPECT_EQ(build_start_message({"ctx", "practice", "technical", true}),
            R"({"context":"ctx","include_resume":true,"interview_type":"technical","mode":"practice","type":"start"})");
}

TEST(RelayStartMessage, StringsEscapedAsJsonRequires) {
  const std::string context = std::string("a\"b\\c/d\b\f\n\r\t") + '\x01' + '\x1f' + "\xC3\xA9";
  EXPECT_EQ(build_start_message({context, std::nullopt, std::nullopt, false}),
            R"({"context":"a\"b\\c/d\b\f\n\r\t\u0001\u001f)" "\xC3\xA9" R"(","type":"start"})");
}

}  // namespace
}  // namespace vantorell::relay
