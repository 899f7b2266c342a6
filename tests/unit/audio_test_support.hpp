#pragma once
// What the audio tests share: an App that records emitted events, a bounded
// test channel behind a ChunkSink, a fresh TMPDIR, and a fixture that puts a
// fake backend in place and leaves no capture or scan running.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/capture_state.hpp"
#include "core/audio/probe.hpp"
#include "core/audio/endpoints.hpp"
#include "core/framework/app.hpp"
#include "platform/fake/fake_audio.hpp"
#include "platform/fake/headless_app.hpp"

namespace vantorell::audio::test {

using namespace std::chrono_literals;

// Records every emitted event; tests await and read them.
using RecordingApp = fake::HeadlessApp;

// The receiving side of a bounded chunk channel, as a test sees it.
class TestChannel {
 public:
  explicit TestChannel(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
  }

  // The one sending end; destroying it closes the channel.
  ChunkSinkPtr sink() { return std::make_unique<Sink>(state_); }

  bool closed() const {
    const std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::vector<AudioChunk> chunks() const {
    const std::lock_guard lock(state_->mutex);
    return state_->chunks;
  }
  std::size_t offered() const {
    const std::lock_guard lock(state_->mutex);
    return state_->offered;
  }

 private:
  struct State {
    std::mutex mutex;
    std::size_t capacity = 0;
    std::size_t offered = 0;
    bool closed = false;
    std::vector<AudioChunk> chunks;
  };
  class Sink final : public ChunkSink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Sink() override {
      const std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    bool try_send(AudioChunk chunk) override {
      const std::lock_guard lock(state_->mutex);
      ++state_->offered;
      if (state_->chunks.size() >= state_->capacity) return false;
      state_->chunks.push_back(std::move(chunk));
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

// Points TMPDIR at a fresh folder for the lifetime of the object.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) previous_ = old;
    // Recordings go to the runtime folder when there is one: without it they
    // land in this temporary folder too.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) previous_runtime_ = runtime;
    ::unsetenv("XDG_RUNTIME_DIR");
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "audio-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("TMPDIR", path_.c_str(), 1);
    // The kept recordings' folder, under the cache folder, stays inside too.
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) previous_cache_ = cache;
    ::setenv("XDG_CACHE_HOME", (path_ / "cache").c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (previous_runtime_) ::setenv("XDG_RUNTIME_DIR", previous_runtime_->c_str(), 1);
    if (previous_cache_) {
      ::setenv("XDG_CACHE_HOME", previous_cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Where recordings go when the temporary folder is taken, and where
  // those whose upload failed are kept.
  std::filesystem::path kept() const { return path_ / "cache" / "vantorell" / "recordings"; }
  // Where the recordings go while no runtime folder is named.
  std::filesystem::path recordings() const { return recordings_in(path_); }
  static std::filesystem::path recordings_in(const std::filesystem::path& temp) {
#ifdef _WIN32
    return temp / "vantorell";
#else
    return temp / ("vantorell-" + std::to_string(::geteuid()));
#endif
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
  std::optional<std::string> previous_runtime_;
  std::optional<std::string> previous_cache_;
};

class AudioTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fake->release_holds();
    scan.stop();
    (void)capture.end();
  }

  void add(std::string id, DataFlow flow, MixFormat format, fake::PacketScript script = {},
           std::optional<SetupError> failure = std::nullopt) {
    fake->add_endpoint({id, id + " name", flow, format, std::move(script), std::move(failure)});
  }

  std::shared_ptr<fake::FakeAudioBackend> fake = std::make_shared<fake::FakeAudioBackend>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  log::LoggerPtr logger = framework::logger_of(app);
  // The capture and the scan under test, the tests' own, on the fake backend.
  CaptureState capture{fake};
  DeviceScan scan{fake};
  ScopedTmpdir tmpdir;
};

inline double member(const boost::json::value& payload, const char* key) {
  return payload.as_object().at(key).to_number<double>();
}

}  // namespace vantorell::audio::test
