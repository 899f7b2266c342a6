#pragma once
// Readers for command arguments. Each gives the value or the rejection text
// "invalid args `KEY` for command `NAME`: REASON".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/framework/invoke.hpp"
#include "core/result.hpp"

namespace vantorell::commands {

class ArgReader {
 public:
  // The reader keeps a reference to `args`, so the payload must outlive it:
  // a temporary (or anything converted into one) is refused at compile time.
  ArgReader(std::string command, const framework::Payload& args);
  ArgReader(std::string command, const framework::Payload&& args) = delete;

  Result<std::string> required_text(const std::string& key) const;
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  Result<std::optional<bool>> optional_bool(const std::string& key) const;
  Result<std::vector<std::string>> text_list(const std::string& key) const;
  Result<std::int64_t> integer(const std::string& key) const;

 private:
  // The value under `key`: null pointer when the key is missing; an error
  // when the call carried bytes instead of a JSON object.
  Result<const boost::json::value*> lookup(const std::string& key) const;
  Error invalid(const std::string& key, const std::string& reason) const;
  Error missing(const std::string& key) const;

  std::string command_;
  const framework::Payload& args_;
};

// The JSON reader's wording for a value of the wrong type.
std::string type_error(const boost::json::value& found, const std::string& expected);

}  // namespace vantorell::commands
