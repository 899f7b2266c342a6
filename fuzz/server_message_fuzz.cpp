// A text message of the coaching service is read by parse_server_msg before
// and after "ready"; the service is an outside party, so any text must give
// a message or a failure, never a fault. Two properties hold for every text
// that is accepted: whitespace after it changes nothing, and any other
// character after it makes it fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/relay/protocol.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool parses(std::string_view text) { return vantorell::relay::parse_server_msg(text).ok(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!parses(text)) return 0;
  require(parses(text + " \t\r\n"));
  require(!parses(text + "x"));
  require(!parses(text + text));
  return 0;
}
