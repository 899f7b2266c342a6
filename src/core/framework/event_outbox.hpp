#pragma once
// The events waiting for one window's page. The page takes them through one
// long-lived channel, all that queued since its last take as one batch, so
// that a burst of events costs the page one delivery rather than one each.
// Events keep the order they were emitted in, with one exception: a newer
// "audio-levels" replaces the one still waiting (its values merged in) and
// takes its place at the end, since the meters show only the latest level.
// Nothing else is dropped while the page keeps taking; a page that stops
// taking for good loses the oldest events beyond kMaxQueuedEvents rather
// than the program's memory.
//
// Answers are never dropped, so they are bounded where they start: a page
// call takes one of kMaxWaitingCalls places when it arrives and keeps it
// until its answer has been sent. A page that floods the native side with
// calls (and then stops taking) is refused further calls at once instead
// of growing the queue without end; the bound on events counts events
// only, so a queue full of answers never stops an event from being queued.
//
// The answer to a page call made while events wait takes its place in the
// same order: the page acts on answers and events in the order they were
// made (an event of a name the page just subscribed to must not overtake
// the answer that tells it so). A batch therefore ends at the first answer
// still queued; that answer is sent right after the batch, and what follows
// it goes in the next batch. Thread-safe.
#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::framework {

inline constexpr std::size_t kMaxQueuedEvents = 10000;
// The page's own calls waiting at one time are a few tens at most (its
// start-up's subscriptions and first commands). A hundred times that keeps
// what a flood holds (mostly short answers) to about a megabyte.
inline constexpr std::size_t kMaxWaitingCalls = 2000;
// The answer to a page call made while kMaxWaitingCalls are waiting.
inline constexpr const char* kTooManyCallsText = "too many calls waiting for the page";

class EventOutbox {
 public:
  // Sends one page call's answer.
  using Answer = std::function<void()>;
  struct Batch {
    // The events up to the first queued answer, as the JSON text
    // [[NAME, PAYLOAD], ...]; empty when an answer comes first.
    std::string text;
    // The answers that followed those events: sent once `text` is.
    std::vector<Answer> answers_after;
  };

  // One page call's place among those waiting for their answers. The place
  // is given back when the last copy of the ticket goes, which the caller
  // arranges to be once the answer has been sent (or dropped with a page
  // or an application that is gone).
  using CallTicket = std::shared_ptr<const void>;
  struct Admission {
    CallTicket ticket;  // null: the call is refused
    // The first refusal since a call was last admitted: worth one log line.
    bool first_refusal = false;
  };
  // A place for one more call, unless kMaxWaitingCalls hold theirs.
  Admission admit_call();
  // Calls holding a place now.
  std::size_t waiting_calls() const { return waiting_calls_->load(); }

  // Queues one event. True when it is the first since the last take that
  // had to drop the oldest one to make room.
  bool push(std::string_view event, const boost::json::value& payload);
  // Queues `answer` (moved from) behind the events waiting now; false, and
  // `answer` left alone, when none wait (the caller sends it at once).
  bool hold_behind_waiting(Answer& answer);
  // The oldest events up to the first queued answer, with the answers that
  // follow them; nothing when the queue is empty.
  std::optional<Batch> take_batch();
  // Forgets what is queued (the page it was for is gone) and returns the
  // answers among it, which still have to be sent.
  std::vector<Answer> clear();
  // Events and answers queued.
  std::size_t size() const;

 private:
  struct Entry {
    std::string event;
    boost::json::value payload;
    Answer answer;  // set: this entry is an answer, not an event
  };
  void coalesce_latest_value(std::string_view event, boost::json::value& payload);
  void drop_oldest_event();

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t queued_events_ = 0;  // the entries that are events
  std::size_t dropped_since_take_ = 0;
  // Shared with the tickets, which may outlive the outbox.
  std::shared_ptr<std::atomic<std::size_t>> waiting_calls_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<bool> refusing_calls_{false};
};

}  // namespace vantorell::framework
