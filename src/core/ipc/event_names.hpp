#pragma once
// Every event the native side sends to the page, as the contract names them
// (core/ipc/contract.hpp, generated from contract.json, which the page's
// types come from too). A name outside the contract reaches no listener, so
// the application refuses to send it.
#include <algorithm>
#include <string_view>

#include "core/ipc/contract.hpp"

namespace vantorell::ipc {

constexpr bool is_event_name(std::string_view name) {
  return std::find(kEventNames.begin(), kEventNames.end(), name) != kEventNames.end();
}

}  // namespace vantorell::ipc
