// The upload's HTTP request against loopback peers that misbehave: each
// request ends with its error within its bound, and an endless answer is
// not held in memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/upload/http_post.hpp"

namespace {
using namespace vantorell::upload;
using namespace std::chrono_literals;

enum class Behaviour {
  Silent,   // takes the request and never answers
  Trickle,  // answers one byte a second
  Endless,  // answers 200 with a body of 1 GiB, as fast as it is read
  Steady,   // answers its status line and headers at 1,000 B/s: fast enough for the stall rule
  SteadyBody,  // answers its headers at once, then its body at 1,000 B/s
};

// One connection on 127.0.0.1, served on a thread of its own until the
// test ends.
class MisbehavingPeer {
 public:
  explicit MisbehavingPeer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MisbehavingPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  MisbehavingPeer(const MisbehavingPeer&) = delete;
  MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/sessions/upload"; }
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  void serve() {
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    read_request(peer);
    if (behaviour_ == Behaviour::Trickle) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"id\":\"x\"}";
      for (std::size_t i = 0; i < answer.size() && !stop_ && send_all(peer, answer.substr(i, 1)); ++i) {
        wait(1s);
      }
    } else if (behaviour_ == Behaviour::Steady || behaviour_ == Behaviour::SteadyBody) {
      // Headers of 10 kB: 10 s at this rate.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n";
      for (int i = 0; i < 20; ++i) head += "X-Padding-" + std::to_string(i) + ": " + std::string(480, 'p') + "\r\n";
      head += "\r\n";
      std::string answer = head + std::string(1'000'000, ' ');
      if (behaviour_ == Behaviour::SteadyBody) {
        if (!send_all(peer, head)) answer.clear();
        answer.erase(0, std::min(head.size(), answer.size()));
      }
      for (std::size_t i = 0; i < answer.size() && !stop_ && send_all(peer, answer.substr(i, 10)); i += 10) {
        wait(10ms);
      }
    } else if (behaviour_ == Behaviour::Endless) {
      const std::uint64_t total = 1ULL << 30;
      if (send_all(peer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(total) + "\r\n\r\n")) {
        const std::string block(64 * 1024, ' ');
        while (!stop_ && sent_ < total && send_all(peer, block)) sent_ += block.size();
      }
    }
    while (!stop_) wait(100ms);
    ::close(peer);
  }

  void wait(std::chrono::milliseconds how_long) const {
    for (auto left = how_long; left > 0ms && !stop_; left -= 10ms) std::this_thread::sleep_for(10ms);
  }

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The headers and the body of known length.
  static void read_request(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 10'000) <= 0) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = request.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        const std::size_t at = request.find("Content-Length: ");
        need = end + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 16)));
      }
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
};

TEST(HttpPostBounds, EachMisbehavingPeerEndsTheRequestWithItsError) {
  HttpLimits limits;
  limits.stall_time = 2s;
  limits.low_speed_bytes = 100;
  limits.max_answer_bytes = 1024 * 1024;
  const std::vector<std::uint8_t> body(100, 'w');
  struct Case {
    Behaviour behaviour;
    const char* error;       // of the request
    const char* body_error;  // of an answer that arrived
    std::optional<std::chrono::milliseconds> total_time;
  };
  const Case cases[] = {
      {Behaviour::Silent, "error sending request: Timeout was reached (Operation too slow.", nullptr, {}},
      {Behaviour::Trickle, "error sending request: Timeout was reached (Operation too slow.", nullptr, {}},
      {Behaviour::Endless, nullptr, "error reading response body: the answer is longer than 1048576 bytes", {}},
      // Fast enough for the stall rule: only the whole request's limit ends it.
      {Behaviour::Steady, "error sending request: the request did not finish within its time limit of 3 s", nullptr,
       3s},
      {Behaviour::SteadyBody, nullptr,
       "error reading response body: the request did not finish within its time limit of 3 s", 3s},
  };
  for (const auto& c : cases) {
    MisbehavingPeer peer(c.behaviour);
    limits.total_time = c.total_time;
    const auto began = std::chrono::steady_clock::now();
    auto reply = http_post(peer.url(), {{"Content-Type", "audio/ogg"}}, body, limits);
    const auto took = std::chrono::steady_clock::now() - began;
    // Far above the 2 s stall bound, far below "for ever".
    EXPECT_LT(took, 30s);
    if (c.total_time) {
      EXPECT_GE(took, *c.total_time - 100ms) << "ended before its time limit";
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error().text.starts_with(c.error)) << reply.error().text;
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().text;
      EXPECT_EQ(reply.value().status, 200);
      ASSERT_TRUE(reply.value().body_error.has_value());
      EXPECT_EQ(*reply.value().body_error, c.body_error);
      EXPECT_LE(reply.value().body.size(), limits.max_answer_bytes);
      if (c.behaviour == Behaviour::Endless) {
        EXPECT_LT(peer.bytes_sent(), 1ULL << 30) << "the answer was not read to its end";
      }
    }
  }
}

}  // namespace
