#pragma once
// Reading a call's arguments. A command lists its arguments once, in reading
// order, as keys bound to the members of a plain struct; read_args fills the
// struct, and the first argument that cannot be read is the call's answer:
// "invalid args `KEY` for command `NAME`: REASON". The same list gives the
// command's argument shapes, which must be the contract's (shapes.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ipc/call.hpp"
#include "core/ipc/shapes.hpp"
#include "core/result.hpp"

namespace vantorell::ipc {

// An argument's JSON type follows from its member's C++ type: std::string,
// std::optional<std::string>, std::optional<bool>, std::vector<std::string>,
// std::int64_t or double; no other type can be an argument.
template <class T>
struct ArgKindOf;
template <>
struct ArgKindOf<std::string> : std::integral_constant<ArgKind, ArgKind::RequiredText> {};
template <>
struct ArgKindOf<std::optional<std::string>> : std::integral_constant<ArgKind, ArgKind::OptionalText> {};
template <>
struct ArgKindOf<std::optional<bool>> : std::integral_constant<ArgKind, ArgKind::OptionalBool> {};
template <>
struct ArgKindOf<std::vector<std::string>> : std::integral_constant<ArgKind, ArgKind::TextList> {};
template <>
struct ArgKindOf<std::int64_t> : std::integral_constant<ArgKind, ArgKind::Integer> {};
template <>
struct ArgKindOf<double> : std::integral_constant<ArgKind, ArgKind::Number> {};

class ArgReader {
 public:
  // The reader keeps a reference to `args`, so the payload must outlive it:
  // a temporary (or anything converted into one) is refused at compile time.
  ArgReader(std::string command, const Payload& args);
  ArgReader(std::string command, const Payload&& args) = delete;

  Result<std::string> required_text(const std::string& key) const;
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  Result<std::optional<bool>> optional_bool(const std::string& key) const;
  Result<std::vector<std::string>> text_list(const std::string& key) const;
  Result<std::int64_t> integer(const std::string& key) const;

  Result<double> number(const std::string& key) const;

  // The reader for a member of type T.
  template <class T>
  Result<T> read(const std::string& key) const {
    constexpr ArgKind kind = ArgKindOf<T>::value;
    if constexpr (kind == ArgKind::RequiredText) return required_text(key);
    if constexpr (kind == ArgKind::OptionalText) return optional_text(key);
    if constexpr (kind == ArgKind::OptionalBool) return optional_bool(key);
    if constexpr (kind == ArgKind::TextList) return text_list(key);
    if constexpr (kind == ArgKind::Integer) return integer(key);
    if constexpr (kind == ArgKind::Number) return number(key);
  }

 private:
  // The value under `key`: null pointer when the key is missing; an error
  // when the call carried bytes instead of a JSON object.
  Result<const boost::json::value*> lookup(const std::string& key) const;
  Error invalid(const std::string& key, const std::string& reason) const;
  Error missing(const std::string& key) const;

  std::string command_;
  const Payload& args_;
};

// The JSON reader's wording for a value of the wrong type.
std::string type_error(const boost::json::value& found, const std::string& expected);

// One argument: its key and the member of `Args` its value goes to.
template <class Args, class T>
struct Arg {
  std::string_view key;
  T Args::*member;
};

template <class Args, class T>
constexpr Arg<Args, T> arg(std::string_view key, T Args::*member) {
  return {key, member};
}

// The arguments of `Args` in `list`'s order; the first that cannot be read
// is the error, and nothing after it is read.
template <class Args, class... T>
Result<Args> read_args(const ArgReader& reader, const std::tuple<Arg<Args, T>...>& list) {
  Args out{};
  std::optional<Error> failure;
  const auto read_one = [&]<class V>(const Arg<Args, V>& argument) {
    auto value = reader.read<V>(std::string(argument.key));
    if (!value) {
      failure = value.error();
      return false;
    }
    out.*(argument.member) = std::move(value.value());
    return true;
  };
  std::apply([&](const auto&... argument) { (void)(read_one(argument) && ...); }, list);
  if (failure) return *failure;
  return out;
}

template <class Args, class... T>
constexpr std::array<ArgShape, sizeof...(T)> shapes_of(const std::tuple<Arg<Args, T>...>& list) {
  return std::apply(
      [](const auto&... argument) {
        return std::array<ArgShape, sizeof...(T)>{ArgShape{argument.key, ArgKindOf<T>::value}...};
      },
      list);
}

// The shapes of an argument list that lives as long as the program.
template <const auto& List>
inline constexpr auto kArgShapes = shapes_of(List);

}  // namespace vantorell::ipc
