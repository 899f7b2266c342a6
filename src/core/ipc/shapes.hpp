#pragma once
// Commands as the page sees them: a name and its arguments in reading order,
// each a key and the JSON type it takes. The generated contract
// (core/ipc/contract.hpp, from contract.json) states the tables the page
// follows in these terms, and the dispatcher and the framework hold their
// own tables to them at compile time with `same_commands`.
#include <cstddef>
#include <span>
#include <string_view>

namespace vantorell::ipc {

// The JSON types an argument may have.
enum class ArgKind {
  RequiredText,  // a string
  OptionalText,  // a string; missing or null is absent
  OptionalBool,  // true or false; missing or null is absent
  TextList,      // an array of strings
  Integer,       // a JSON integer, no fraction or exponent
  Number,        // any JSON number
};

struct ArgShape {
  std::string_view key;
  ArgKind kind;

  constexpr bool operator==(const ArgShape&) const = default;
};

struct CommandShape {
  std::string_view name;
  std::span<const ArgShape> args;

  constexpr bool operator==(const CommandShape& other) const {
    if (name != other.name || args.size() != other.args.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != other.args[i]) return false;
    }
    return true;
  }
};

// The same commands, in the same order, with the same arguments.
constexpr bool same_commands(std::span<const CommandShape> table, std::span<const CommandShape> contract) {
  if (table.size() != contract.size()) return false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] != contract[i]) return false;
  }
  return true;
}

}  // namespace vantorell::ipc
