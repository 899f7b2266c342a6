/*
 * Turns the arguments of a page call into C++ values or into an error text that names the key and
 * the command. Each typed reader first calls lookup, passes its error on, then decides what a
 * missing key, a null or a wrong JSON type means for its kind. The readers change no state, so
 * keys can be read in any order.
 */
#include "core/ipc/args.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <limits>

namespace vantorell::ipc {
namespace json = boost::json;

namespace {

std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_:
      return fmt::format("floating point `{}`", v.get_double());
    case json::kind::string:
      // Serializing quotes and escapes the string, so a line break in it shows as \n within the
      // message.
      return fmt::format("string {}", json::serialize(v));
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

}  // namespace

std::string type_error(const json::value& found, const std::string& expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

ArgReader::ArgReader(std::string command, const Payload& args)
    : command_(std::move(command)), args_(args) {}

Error ArgReader::invalid(const std::string& key, const std::string& reason) const {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

Error ArgReader::missing(const std::string& key) const {
  // The command appears twice in the full text: key `path` of `open` gives "invalid args `path`
  // for command `open`: command open missing required key path".
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<const json::value*> ArgReader::lookup(const std::string& key) const {
  // A bytes payload is an error even for optional arguments, which would otherwise read as absent.
  if (std::holds_alternative<std::vector<std::uint8_t>>(args_)) {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command_, key));
  }
  const auto& value = std::get<json::value>(args_);
  // JSON that is not an object, such as null or an array, counts as having no keys: required
  // readers report a missing key, optional ones return nothing.
  if (!value.is_object()) return static_cast<const json::value*>(nullptr);
  // The pointer leads into the caller's payload, so it is valid only while that payload lives
  // unchanged.
  return value.get_object().if_contains(key);
}

Result<std::string> ArgReader::required_text(const std::string& key) const {
  auto found = lookup(key);
  if (!found) return found.error();
  const json::value* v = found.value();
  // Only an absent key is "missing"; an explicit null goes on to the type error "invalid type:
  // null, expected a string".
  if (v == nullptr) return missing(key);
  if (!v->is_string()) return invalid(key, type_error(*v, "a string"));
  return std::string(v->get_string());
}

Result<std::optional<std::string>> ArgReader::optional_text(const std::string& key) const {
  auto found = lookup(key);
  if (!found) return found.error();
  const json::value* v = found.value();
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, type_error(*v, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> ArgReader::optional_bool(const std::string& key) const {
  auto found = lookup(key);
  if (!found) return found.error();
  const json::value* v = found.value();
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_bool()) return invalid(key, type_error(*v, "a boolean"));
  return std::optional<bool>(v->get_bool());
}

Result<std::vector<std::string>> ArgReader::text_list(const std::string& key) const {
  auto found = lookup(key);
  if (!found) return found.error();
  const json::value* v = found.value();
  if (v == nullptr) return missing(key);
  if (!v->is_array()) return invalid(key, type_error(*v, "a sequence"));
  std::vector<std::string> out;
  // The first item that is not a string fails the whole list, under the list's key and without its
  // index. An empty array is a valid, empty list.
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return invalid(key, type_error(item, "a string"));
    out.emplace_back(item.get_string());
  }
  return out;
}

Result<std::int64_t> ArgReader::integer(const std::string& key) const {
  auto found = lookup(key);
  if (!found) return found.error();
  const json::value* v = found.value();
  if (v == nullptr) return missing(key);
  if (v->is_int64()) return v->get_int64();
  // Parsed integers above the signed 64-bit range, from 9223372036854775808 on, arrive as uint64
  // and are refused, not wrapped to a negative number.
  if (v->is_uint64()) {
    return invalid(key, fmt::format("invalid value: integer `{}`, expected i64", v->get_uint64()));
  }
  return invalid(key, type_error(*v, "i64"));
}

Result<double> ArgReader::number(const std::string& key) const {
  auto found = lookup(key);
  if (!found) return found.error();
  const json::value* v = found.value();
  if (v == nullptr) return missing(key);
  if (!v->is_number()) return invalid(key, type_error(*v, "f64"));
  // Integers are accepted too and converted; beyond 2^53 they may lose precision.
  return v->to_number<double>();
}

}  // namespace vantorell::ipc
