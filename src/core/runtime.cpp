#include "core/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include "core/os/os.hpp"

namespace vantorell {

boost::asio::thread_pool& runtime() {
  // At least four workers: a session's relay tasks (up to four) must never
  // starve the commands that stop them.
  static boost::asio::thread_pool pool(std::max(4U, std::thread::hardware_concurrency()));
  return pool;
}

boost::asio::thread_pool& blocking_pool() {
  // Blocking work is rare and short-lived (a join, a child process, an
  // upload); a few threads let a stop, an upload and a start overlap.
  static boost::asio::thread_pool pool(4);
  return pool;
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

void spawn_command(CommandTask task, ipc::Responder respond) {
  boost::asio::co_spawn(runtime(), std::move(task),
                        [respond = std::move(respond)](std::exception_ptr failure,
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
                            os::write_stderr(std::string("[runtime] answering a command failed: ") + e.what() + "\n");
                          } catch (...) {
                            os::write_stderr("[runtime] answering a command failed\n");
                          }
                        });
}

}  // namespace vantorell
