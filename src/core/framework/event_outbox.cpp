#include "core/framework/event_outbox.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

#include "core/ipc/event_names.hpp"

namespace vantorell::framework {

namespace {

// Whether a newer event of this name makes a waiting one pointless.
bool carries_only_latest_value(std::string_view event) { return event == ipc::event::kAudioLevels; }

}  // namespace

EventOutbox::Admission EventOutbox::admit_call() {
  std::size_t waiting = waiting_calls_->load();
  do {
    if (waiting >= kMaxWaitingCalls) return {nullptr, !refusing_calls_.exchange(true)};
  } while (!waiting_calls_->compare_exchange_weak(waiting, waiting + 1));
  refusing_calls_.store(false);
  // Points at the count only to be non-null; the deleter gives the place back.
  CallTicket ticket(waiting_calls_.get(), [count = waiting_calls_](const void*) { count->fetch_sub(1); });
  return {std::move(ticket), false};
}

bool EventOutbox::push(std::string_view event, const boost::json::value& payload) {
  boost::json::value queued = payload;
  const std::lock_guard lock(mutex_);
  if (carries_only_latest_value(event)) coalesce_latest_value(event, queued);
  // Only events count towards the bound, so a full queue always holds one
  // to drop, however many answers wait among them.
  const bool full = queued_events_ >= kMaxQueuedEvents;
  const bool first_drop = full && dropped_since_take_ == 0;
  if (full) drop_oldest_event();
  entries_.push_back(Entry{std::string(event), std::move(queued), {}});
  ++queued_events_;
  return first_drop;
}

void EventOutbox::drop_oldest_event() {
  // Answers are never dropped: every call gets its answer.
  const auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return !entry.answer; });
  if (oldest == entries_.end()) return;
  entries_.erase(oldest);
  --queued_events_;
  ++dropped_since_take_;
}

void EventOutbox::coalesce_latest_value(std::string_view event, boost::json::value& payload) {
  // Only within the events since the last queued answer: an older value
  // stays before the answer that followed it.
  for (auto waiting = entries_.rbegin(); waiting != entries_.rend() && !waiting->answer; ++waiting) {
    if (waiting->event != event) continue;
    // A payload may carry only the sources that have reported so far; what
    // the waiting one knew of the others still holds.
    if (payload.is_object() && waiting->payload.is_object()) {
      boost::json::object merged = waiting->payload.get_object();
      for (const auto& [key, value] : payload.get_object()) merged[key] = value;
      payload = std::move(merged);
    }
    entries_.erase(std::next(waiting).base());
    --queued_events_;
    return;
  }
}

bool EventOutbox::hold_behind_waiting(Answer& answer) {
  const std::lock_guard lock(mutex_);
  if (entries_.empty()) return false;
  entries_.push_back(Entry{{}, {}, std::move(answer)});
  return true;
}

std::optional<EventOutbox::Batch> EventOutbox::take_batch() {
  std::deque<Entry> taken;
  Batch batch_out;
  {
    const std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    auto end = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return bool(entry.answer); });
    taken.insert(taken.end(), std::make_move_iterator(entries_.begin()), std::make_move_iterator(end));
    while (end != entries_.end() && end->answer) batch_out.answers_after.push_back(std::move((end++)->answer));
    entries_.erase(entries_.begin(), end);
    queued_events_ -= taken.size();
    dropped_since_take_ = 0;
  }
  if (taken.empty()) return batch_out;
  boost::json::array batch;
  batch.reserve(taken.size());
  for (auto& entry : taken) {
    boost::json::array pair;
    pair.reserve(2);
    pair.emplace_back(boost::json::string(entry.event));
    pair.emplace_back(std::move(entry.payload));
    batch.emplace_back(std::move(pair));
  }
  batch_out.text = boost::json::serialize(batch);
  return batch_out;
}

std::vector<EventOutbox::Answer> EventOutbox::clear() {
  std::vector<Answer> held;
  const std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.answer) held.push_back(std::move(entry.answer));
  }
  entries_.clear();
  queued_events_ = 0;
  dropped_since_take_ = 0;
  return held;
}

std::size_t EventOutbox::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vantorell::framework
