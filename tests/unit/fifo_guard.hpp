#pragma once
// A FIFO for tests of code that must never wait on one. Should the code
// under test wait after all (opening the FIFO for reading waits for a
// writer), the guard opens and closes the writing end after a grace period,
// so the test fails on its expectations instead of hanging.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vantorell::testing {

class FifoGuard {
 public:
  explicit FifoGuard(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    made_ = ::mkfifo(path_.string().c_str(), 0600) == 0;
    rescuer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
      // Nobody should be waiting; if somebody is, let them go.
      for (int i = 0; i < 100 && !done_; ++i) {
        const int fd = ::open(path_.string().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
      }
    });
  }
  ~FifoGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    rescuer_.join();
    std::filesystem::remove(path_);
  }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

  bool made() const { return made_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread rescuer_;
};

}  // namespace vantorell::testing
