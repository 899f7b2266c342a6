// The queue of events waiting for a page: order, the levels that only the
// latest counts of, and its bound.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/framework/event_outbox.hpp"

namespace {
namespace json = boost::json;
namespace fw = vantorell::framework;

json::value batch_of(fw::EventOutbox& outbox) {
  auto batch = outbox.take_batch();
  return batch ? json::parse(batch->text) : json::value(nullptr);
}

TEST(EventOutbox, ABatchKeepsTheOrderAndLevelsCoalesceToTheLatestInPlaceOfTheLast) {
  fw::EventOutbox outbox;
  EXPECT_FALSE(outbox.take_batch());  // nothing waits: no batch at all

  outbox.push("audio-levels", json::value{{"mic", 0.1}});
  outbox.push("suggestion-delta", json::value("A"));
  outbox.push("audio-levels", json::value{{"mic", 0.2}, {"spk", 0.3}});
  outbox.push("suggestion-delta", json::value("B"));
  outbox.push("audio-levels", json::value{{"spk", 0.4}});  // the microphone's last value still holds
  outbox.push("suggestion-done", json::value("AB"));
  outbox.push("audio-level", json::value{{"rms", 0.5}});  // one source's event, every one kept
  outbox.push("audio-level", json::value{{"rms", 0.6}});
  EXPECT_EQ(batch_of(outbox), json::parse(R"([
    ["suggestion-delta", "A"],
    ["suggestion-delta", "B"],
    ["audio-levels", {"mic": 0.2, "spk": 0.4}],
    ["suggestion-done", "AB"],
    ["audio-level", {"rms": 0.5}],
    ["audio-level", {"rms": 0.6}]
  ])"));

  // Taken means gone; the next batch starts afresh and carries only the
  // newest level.
  EXPECT_FALSE(outbox.take_batch());
  outbox.push("audio-levels", json::value{{"mic", 0.7}});
  EXPECT_EQ(batch_of(outbox), json::parse(R"([["audio-levels", {"mic": 0.7}]])"));
}

TEST(EventOutbox, APageThatTakesNothingCostsBoundedMemoryAndIsReportedOnce) {
  fw::EventOutbox outbox;
  std::vector<bool> reports;
  for (std::size_t i = 0; i < fw::kMaxQueuedEvents + 3; ++i) {
    if (outbox.push("debug-log", json::value(i))) reports.push_back(true);
  }
  EXPECT_EQ(outbox.size(), fw::kMaxQueuedEvents);
  EXPECT_EQ(reports.size(), 1U);
  const json::value taken = batch_of(outbox);
  const auto& batch = taken.as_array();
  EXPECT_EQ(batch.front().as_array()[1], json::value(3));  // the oldest three went
  EXPECT_EQ(batch.back().as_array()[1], json::value(fw::kMaxQueuedEvents + 2));
  // Once the page takes again, a new overflow is reported again.
  for (std::size_t i = 0; i <= fw::kMaxQueuedEvents; ++i) {
    if (outbox.push("debug-log", json::value(i))) reports.push_back(true);
  }
  EXPECT_EQ(reports.size(), 2U);
  EXPECT_TRUE(outbox.clear().empty());
  EXPECT_FALSE(outbox.take_batch());
}

TEST(EventOutbox, AnAnswerKeepsItsPlaceAmongTheEventsAndIsNeverLost) {
  fw::EventOutbox outbox;
  std::vector<std::string> sent;
  const auto answer = [&](const char* name) { return fw::EventOutbox::Answer([&sent, name] { sent.push_back(name); }); };
  auto first = answer("first");
  EXPECT_FALSE(outbox.hold_behind_waiting(first));  // nothing waits: the caller sends it now
  ASSERT_TRUE(first);

  outbox.push("audio-levels", json::value{{"mic", 0.1}});
  auto second = answer("second");
  EXPECT_TRUE(outbox.hold_behind_waiting(second));
  outbox.push("tracking-id", json::value("trk"));
  outbox.push("audio-levels", json::value{{"spk", 0.2}});  // made after the answer: not merged across it
  auto third = answer("third");
  EXPECT_TRUE(outbox.hold_behind_waiting(third));

  auto batch = outbox.take_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(json::parse(batch->text), json::parse(R"([["audio-levels", {"mic": 0.1}]])"));
  ASSERT_EQ(batch->answers_after.size(), 1U);
  batch->answers_after[0]();
  batch = outbox.take_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(json::parse(batch->text), json::parse(R"([["tracking-id", "trk"], ["audio-levels", {"spk": 0.2}]])"));
  ASSERT_EQ(batch->answers_after.size(), 1U);
  batch->answers_after[0]();
  EXPECT_EQ(sent, (std::vector<std::string>{"second", "third"}));
  EXPECT_FALSE(outbox.take_batch());

  // A page that goes away with events and answers waiting: the events go,
  // the answers are still handed back to be sent.
  outbox.push("tts-start", nullptr);
  auto fourth = answer("fourth");
  EXPECT_TRUE(outbox.hold_behind_waiting(fourth));
  outbox.push("tts-start", nullptr);
  auto held = outbox.clear();
  ASSERT_EQ(held.size(), 1U);
  held[0]();
  EXPECT_EQ(sent.back(), "fourth");
  EXPECT_FALSE(outbox.take_batch());
}

TEST(EventOutbox, AFullQueueDropsEventsButNeverAnAnswer) {
  fw::EventOutbox outbox;
  bool answered = false;
  outbox.push("debug-log", json::value(-1));
  fw::EventOutbox::Answer answer = [&] { answered = true; };
  ASSERT_TRUE(outbox.hold_behind_waiting(answer));
  for (std::size_t i = 0; i < fw::kMaxQueuedEvents; ++i) outbox.push("debug-log", json::value(i));
  // The event before the answer went first: the answer now leads, alone.
  auto batch = outbox.take_batch();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->text.empty());
  ASSERT_EQ(batch->answers_after.size(), 1U);
  batch->answers_after[0]();
  EXPECT_TRUE(answered);
  batch = outbox.take_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(json::parse(batch->text).as_array().size(), fw::kMaxQueuedEvents);
}

TEST(EventOutbox, AQueueOfAnswersBeyondTheEventBoundStillTakesEvents) {
  // More answers than the event bound, behind one event: a push used to
  // drop that event and then look for ever for another one to drop.
  fw::EventOutbox outbox;
  outbox.push("debug-log", json::value("first"));
  std::size_t sent = 0;
  const std::size_t answers = fw::kMaxQueuedEvents + 10;
  for (std::size_t i = 0; i < answers; ++i) {
    fw::EventOutbox::Answer answer = [&sent] { ++sent; };
    ASSERT_TRUE(outbox.hold_behind_waiting(answer));
  }
  const std::size_t events = fw::kMaxQueuedEvents + 5;
  std::size_t reports = 0;
  for (std::size_t i = 0; i < events; ++i) reports += outbox.push("debug-log", json::value(i)) ? 1 : 0;
  EXPECT_EQ(reports, 1U);
  // The oldest events went, and only events: every answer is still there.
  EXPECT_EQ(outbox.size(), answers + fw::kMaxQueuedEvents);

  auto batch = outbox.take_batch();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->text.empty());  // "first" was the oldest event
  EXPECT_EQ(batch->answers_after.size(), answers);
  for (auto& answer : batch->answers_after) answer();
  EXPECT_EQ(sent, answers);
  const json::value rest = batch_of(outbox);
  ASSERT_EQ(rest.as_array().size(), fw::kMaxQueuedEvents);
  EXPECT_EQ(rest.as_array().front(), json::parse("[\"debug-log\", 5]"));
  EXPECT_EQ(rest.as_array().back(), json::parse("[\"debug-log\", " + std::to_string(events - 1) + "]"));
  EXPECT_FALSE(outbox.take_batch());
}

TEST(EventOutbox, CallsPastTheBoundAreRefusedUntilAnAnswerGivesItsPlaceBack) {
  auto outbox = std::make_unique<fw::EventOutbox>();
  std::vector<fw::EventOutbox::CallTicket> waiting;
  for (std::size_t i = 0; i < fw::kMaxWaitingCalls; ++i) {
    auto admission = outbox->admit_call();
    ASSERT_TRUE(admission.ticket) << i;
    waiting.push_back(std::move(admission.ticket));
  }
  EXPECT_EQ(outbox->waiting_calls(), fw::kMaxWaitingCalls);

  // Refused, and said once for the whole run of refusals.
  auto refused = outbox->admit_call();
  EXPECT_FALSE(refused.ticket);
  EXPECT_TRUE(refused.first_refusal);
  refused = outbox->admit_call();
  EXPECT_FALSE(refused.ticket);
  EXPECT_FALSE(refused.first_refusal);

  // A copy of a ticket keeps the place; the last copy gives it back.
  auto copy = waiting.back();
  waiting.pop_back();
  EXPECT_FALSE(outbox->admit_call().ticket);
  copy.reset();
  auto admitted = outbox->admit_call();
  ASSERT_TRUE(admitted.ticket);
  EXPECT_FALSE(admitted.first_refusal);
  refused = outbox->admit_call();
  EXPECT_FALSE(refused.ticket);
  EXPECT_TRUE(refused.first_refusal);  // a new run of refusals

  // Tickets may outlive their outbox (an answer still on its way).
  outbox.reset();
  waiting.clear();
  admitted.ticket.reset();
}

}  // namespace
