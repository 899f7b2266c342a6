// The endpoint list as the window sees it, and the JSON of its records.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>

#include "audio_test_support.hpp"
#include "core/audio/audio_json.hpp"

namespace vantorell::audio::test {
namespace {

using AudioDevicesTest = AudioTest;

// Endpoints are added with the two flows mixed, so the expected text shows both the grouping by
// flow and that the order of adding is kept inside each group.
TEST_F(AudioDevicesTest, CaptureEntriesFirstThenRenderEntriesAsLoopbackSources) {
  const MixFormat format = fake::float_format(48000, 2);
  fake->add_endpoint({"spk", "Speakers", DataFlow::Render, format, {}, {}});
  fake->add_endpoint({"mic", "Microphone", DataFlow::Capture, format, {}, {}});
  fake->add_endpoint({"headset-out", "Headset", DataFlow::Render, format, {}, {}});
  fake->add_endpoint({"headset-in", "Headset", DataFlow::Capture, format, {}, {}});
  // An endpoint with neither id nor name is still listed; its display name is then just the
  // loopback suffix.
  fake->add_endpoint({"", "", DataFlow::Render, format, {}, {}});
  fake->add_endpoint({"gone", "Unplugged", DataFlow::Capture, format, {}, {}});
  // Removed before the listing, so "gone" must not appear in the expected text.
  fake->remove_endpoint("gone");
  fake->set_default(DataFlow::Capture, "headset-in");
  fake->set_default(DataFlow::Render, "spk");

  auto listed = list_audio_devices(*fake);
  ASSERT_TRUE(listed.ok());
  boost::json::array json;
  for (const auto& device : listed.value()) json.push_back(to_json(device));
  // Comparing the serialized text also pins the order of the keys. The two headset entries share a
  // name and differ by the suffix, and render entries report is_input as true because they are
  // offered as sources to record from. Each flow has its own default, so two entries are marked.
  const std::string expected =
            R"j([{"name":"mic","display_name":"Microphone","is_input":true,"is_default":false,"is_monitor":false},)j"
            R"j({"name":"headset-in","display_name":"Headset","is_input":true,"is_default":true,"is_monitor":false},)j"
            R"j({"name":"spk","display_name":"Speakers (Loopback)","is_input":true,"is_default":true,"is_monitor":true},)j"
            R"j({"name":"headset-out","display_name":"Headset (Loopback)","is_input":true,"is_default":false,"is_monitor":true},)j"
            R"j({"name":"","display_name":" (Loopback)","is_input":true,"is_default":false,"is_monitor":true}])j";
  EXPECT_EQ(boost::json::serialize(json), expected);
}

// The capture endpoint's empty id is the trap here: compared carelessly with an absent default
// that is also empty text, it would be marked as the default.
TEST_F(AudioDevicesTest, NoDefaultCaptureMarksNoCaptureEntryAndLeavesRenderAlone) {
  const MixFormat format = fake::float_format(48000, 2);
  fake->add_endpoint({"", "Nameless", DataFlow::Capture, format, {}, {}});
  fake->add_endpoint({"spk", "Speakers", DataFlow::Render, format, {}, {}});
  fake->set_default(DataFlow::Render, "spk");

  auto listed = list_audio_devices(*fake);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2U);
  // An unreadable id is empty text and must not match a missing default.
  EXPECT_FALSE(listed.value()[0].is_default);
  EXPECT_TRUE(listed.value()[1].is_default);
}

// Having no devices is a successful result with an empty list, while a failed enumeration is an
// error that carries the backend's text unchanged.
TEST_F(AudioDevicesTest, EmptyMachineGivesAnEmptyListAndAFailedListingItsText) {
  auto empty = list_audio_devices(*fake);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());

  fake->fail_listing("enumerator unavailable");
  auto failed = list_audio_devices(*fake);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "enumerator unavailable");
}

TEST(AudioJson, LevelsKeepTheirShortestFloatValue) {
  // Boost.JSON writes doubles in exponent form, so 0E0 also shows that zero is stored as a double
  // and not as an integer.
  const std::string silent = R"({"name":"mic","rms":0E0})";
  EXPECT_EQ(boost::json::serialize(to_json(DeviceLevel{"mic", 0.0F})), silent);
  const auto level = to_json(DeviceLevel{"", 0.1F});
  // Plain widening of 0.1F would give 0.10000000149011612. Equality with the double 0.1 holds only
  // if the shortest decimal form of the float is what gets converted.
  EXPECT_EQ(level.as_object().at("rms").as_double(), 0.1);
  const auto chunk = to_json(AudioLevel{0.25F, 0.3F});
  ASSERT_EQ(chunk.as_object().size(), 2U);
  // The first key is checked because objects keep insertion order, and so the order of the
  // payload.
  EXPECT_EQ(chunk.as_object().begin()->key(), "rms");
  EXPECT_EQ(chunk.as_object().at("peak").as_double(), 0.3);
  // A probe of NaN samples measures NaN; the payload must still parse.
  for (const float odd : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // JSON has no notation for NaN or infinity, so both become null.
    const std::string text = boost::json::serialize(to_json(DeviceLevel{"f", odd}));
    EXPECT_EQ(text, R"({"name":"f","rms":null})");
    boost::json::error_code ec;
    (void)boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
  }
}

}  // namespace
}  // namespace vantorell::audio::test
