#pragma once
#include <mutex>

namespace vantorell::audio {

// A process-wide slot and the mutex that guards it.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

}  // namespace vantorell::audio
