#include "core/framework/event_outbox.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

#include "core/ipc/event_names.hpp"

namespace vantorell::framework {

bool carries_only_latest_value(std::string_view event) { return event == ipc::event::kAudioLevels; }

bool EventOutbox::push(std::string_view event, const boost::json::value& payload) {
  boost::json::value queued = payload;
  const std::lock_guard lock(mutex_);
  if (carries_only_latest_value(event)) coalesce_latest_value(event, queued);
  const bool first_drop = entries_.size() >= kMaxQueuedEvents && dropped_since_take_ == 0;
  while (entries_.size() >= kMaxQueuedEvents) {
    entries_.pop_front();
    ++dropped_since_take_;
  }
  entries_.push_back(Entry{std::string(event), std::move(queued)});
  return first_drop;
}

void EventOutbox::coalesce_latest_value(std::string_view event, boost::json::value& payload) {
  const auto waiting = std::find_if(entries_.rbegin(), entries_.rend(),
                                    [&](const Entry& entry) { return entry.event == event; });
  if (waiting == entries_.rend()) return;
  // A payload may carry only the sources that have reported so far; what
  // the waiting one knew of the others still holds.
  if (payload.is_object() && waiting->payload.is_object()) {
    boost::json::object merged = waiting->payload.get_object();
    for (const auto& [key, value] : payload.get_object()) merged[key] = value;
    payload = std::move(merged);
  }
  entries_.erase(std::next(waiting).base());
}

std::optional<EventOutbox::Batch> EventOutbox::take_batch() {
  std::deque<Entry> taken;
  Batch batch_out;
  {
    const std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    taken.swap(entries_);
    batch_out.answers_after.swap(answers_);
    dropped_since_take_ = 0;
  }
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

bool EventOutbox::hold_behind_waiting(Answer& answer) {
  const std::lock_guard lock(mutex_);
  if (entries_.empty()) return false;
  answers_.push_back(std::move(answer));
  return true;
}

std::vector<EventOutbox::Answer> EventOutbox::clear() {
  std::vector<Answer> held;
  const std::lock_guard lock(mutex_);
  entries_.clear();
  held.swap(answers_);
  dropped_since_take_ = 0;
  return held;
}

std::size_t EventOutbox::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vantorell::framework
