#include "core/program/program.hpp"

#include <utility>

namespace vantorell {

Program::Program(std::shared_ptr<audio::Backend> backend)
    : backend_(backend ? std::move(backend) : audio::make_missing_backend()),
      scan_(backend_),
      session_(backend_, pools_) {}

Program::~Program() { stop(); }

void Program::stop() {
  session_.stop();
  scan_.stop();
  pools_.stop();
  // A handler still running may be using the session or the scan, which
  // are destroyed before the pools.
  pools_.join();
}

}  // namespace vantorell
