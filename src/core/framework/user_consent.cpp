/*
 * Keeps short-lived proofs of user actions and makes paths fit to show in a dialog. Recording a
 * press or a drop stores it with its time under a lock; taking checks the age and spends the
 * record under the same lock, so two threads cannot both use one proof.
 */
#include "core/framework/user_consent.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace vantorell::framework {

void RecentPress::record(ConsentClock::time_point at) {
  const std::lock_guard lock(mutex_);
  pressed_ = true;
  at_ = at;
}

bool RecentPress::take(ConsentClock::time_point now) {
  const std::lock_guard lock(mutex_);
  // The window's end is inclusive: a press at 0 ms still counts at exactly 1000 ms. A failed take
  // leaves the press unspent, and a later press overwrites it.
  if (!pressed_ || now < at_ || now - at_ > kPressWindow) return false;
  pressed_ = false;
  return true;
}

void DroppedFiles::record(const std::vector<std::string>& paths, ConsentClock::time_point at) {
  const std::lock_guard lock(mutex_);
  for (const auto& path : paths) {
    if (path.empty()) continue;
    dropped_.push_back({path, at});
    // Trimmed after each push, so a drop of 70 paths keeps the last 64.
    if (dropped_.size() > kMaxRecords) dropped_.pop_front();
  }
}

bool DroppedFiles::take(std::string_view path, ConsentClock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Expiry runs before the search, so a match cannot be stale. A record stamped later than `now`
  // has a negative age and stays, which is why the search compares the times again.
  std::erase_if(dropped_, [&](const Dropped& d) { return now - d.at > kDropLifetime; });
  const auto found = std::find_if(dropped_.begin(), dropped_.end(), [&](const Dropped& d) {
    return d.path == path && now >= d.at;
  });
  if (found == dropped_.end()) return false;
  dropped_.erase(found);
  return true;
}

namespace {

// Characters that change how the text around them looks without showing
// themselves: C0 and C1 controls, line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates.
bool is_deceptive(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The code point that starts at `text[pos]` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {((lead & 0x1FU) << 6) | (byte(1) & 0x3FU), 2};
  // For example, E2 80 AE gives 0x2000 | 0 | 0x2E = U+202E, an override that is_deceptive catches.
  if (lead < 0xF0) return {((lead & 0x0FU) << 12) | ((byte(1) & 0x3FU) << 6) | (byte(2) & 0x3FU), 3};
  return {((lead & 0x07U) << 18) | ((byte(1) & 0x3FU) << 12) | ((byte(2) & 0x3FU) << 6) | (byte(3) & 0x3FU), 4};
}

}  // namespace

std::string path_for_display(std::string_view path) {
  // decode_at reads continuation bytes without a bounds check, so the text must be made valid
  // first.
  const std::string valid = utf8_lossy(path);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto [cp, length] = decode_at(valid, pos);
    if (is_deceptive(cp)) {
      append_utf8(out, kReplacementCharacter);
    } else {
      out.append(valid, pos, length);
    }
    pos += length;
  }
  return out;
}

}  // namespace vantorell::framework
