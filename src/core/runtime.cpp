#include "core/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>


namespace vantorell {

namespace {

// At least four workers: a session's relay tasks (up to four) must never
// starve the commands that stop them.
std::size_t worker_count() { return std::max(4U, std::thread::hardware_concurrency()); }

// Blocking work is rare and short-lived (a join, a file read); a few
// threads let a stop, a read and a start overlap.
constexpr std::size_t kBlockingThreads = 4;

// Uploads run on threads of their own: each holds one for as long as ffmpeg
// and its request take, which a slow service can stretch to its time limit.
// More uploads than this wait their turn; the page makes one per session.
constexpr std::size_t kUploadThreads = 4;

}  // namespace

Pools::Pools() : workers_(worker_count()), blocking_(kBlockingThreads), uploads_(kUploadThreads) {}

Pools::~Pools() { stop(); }

void Pools::stop() {
  workers_.stop();
  blocking_.stop();
  uploads_.stop();
}

void Pools::join() {
  workers_.join();
  blocking_.join();
  uploads_.join();
}

namespace {

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error";
  }
}

}  // namespace

void spawn_command(boost::asio::thread_pool& workers, CommandTask task, ipc::Responder respond,
                   log::LoggerPtr logger) {
  boost::asio::co_spawn(workers, std::move(task),
                        [respond = std::move(respond), logger = std::move(logger)](std::exception_ptr failure,
                                                       std::optional<Result<boost::json::value>> answer) {
                          // The answer is given once; a responder that throws
                          // must not take a worker thread, and the process,
                          // down with it.
                          try {
                            if (failure) {
                              respond(make_error(exception_text(failure)));
                            } else if (answer) {
                              respond(std::move(*answer));
                            } else {
                              respond(make_error("internal error: no answer"));
                            }
                          } catch (const std::exception& e) {
                            log::write_plain(logger.get(), std::string("[runtime] answering a command failed: ") + e.what());
                          } catch (...) {
                            log::write_plain(logger.get(), "[runtime] answering a command failed");
                          }
                        });
}

}  // namespace vantorell
