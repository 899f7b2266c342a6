// The page's command and event maps (web/src/native.ts) against the native
// tables: a command, an argument or an event that one side names and the
// other does not, or an argument whose type differs, fails here instead of
// as a call the native side rejects or an event that never arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/dispatch.hpp"
#include "core/framework/acl.hpp"
#include "core/framework/invoke.hpp"
#include "core/ipc/event_names.hpp"

namespace {

using vantorell::ipc::ArgKind;

std::string read_native_ts() {
  std::ifstream in(std::string(VANTORELL_SOURCE_DIR) + "/web/src/native.ts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string without_comments(const std::string& source) {
  static const std::regex block(R"(/\*[\s\S]*?\*/)");
  static const std::regex line(R"(//[^\n]*)");
  return std::regex_replace(std::regex_replace(source, block, ""), line, "");
}

// The body of `export interface NAME { ... }`, up to its closing brace.
std::string interface_body(const std::string& source, const std::string& name) {
  const std::string head = "export interface " + name + " {";
  const auto start = source.find(head);
  if (start == std::string::npos) return "";
  int depth = 0;
  for (std::size_t i = start + head.size() - 1; i < source.size(); ++i) {
    if (source[i] == '{') ++depth;
    if (source[i] == '}' && --depth == 0) return source.substr(start + head.size(), i - start - head.size());
  }
  return "";
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

// One member "name: type" or "'quoted:name': type"; nothing for blank text.
std::optional<std::pair<std::string, std::string>> member(const std::string& text) {
  const std::string item = trimmed(text);
  if (item.empty()) return std::nullopt;
  const bool quoted = item.front() == '\'';
  const auto name_end = quoted ? item.find('\'', 1) + 1 : item.find(':');
  const auto colon = item.find(':', name_end);
  std::string name = item.substr(0, quoted ? name_end : colon);
  if (quoted) name = name.substr(1, name.size() - 2);
  return std::pair{name, trimmed(item.substr(colon + 1))};
}

// The members of an object type's body at its top level: name -> type text.
std::vector<std::pair<std::string, std::string>> members(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string current;
  int depth = 0;
  for (char c : body) {
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ';' && depth == 0) {
      if (auto m = member(current)) out.push_back(*m);
      current.clear();
      continue;
    }
    current += c;
  }
  if (auto m = member(current)) out.push_back(*m);
  return out;
}

// An argument as the page's map writes it, "key: type" or "key?: type".
std::string page_form(const std::string& key, ArgKind kind) {
  switch (kind) {
    case ArgKind::RequiredText:
      return key + ": string";
    case ArgKind::OptionalText:
      return key + "?: string | null";
    case ArgKind::OptionalBool:
      return key + "?: boolean | null";
    case ArgKind::TextList:
      return key + ": string[]";
    case ArgKind::Integer:  // the page has one type for both numbers
    case ArgKind::Number:
      return key + ": number";
  }
  return key + ": ?";
}

using Commands = std::map<std::string, std::vector<std::string>>;

// The page's commands: name -> arguments in the page's form.
Commands page_commands() {
  Commands out;
  for (const auto& [name, type] : members(interface_body(without_comments(read_native_ts()), "Commands"))) {
    const auto args_at = type.find("args:");
    EXPECT_NE(args_at, std::string::npos) << name;
    if (args_at == std::string::npos) continue;
    const std::string args = trimmed(type.substr(args_at + 5));
    std::vector<std::string> forms;
    if (args.starts_with("{")) {
      for (const auto& [key, arg_type] : members(args.substr(1, args.find('}') - 1))) forms.push_back(key + ": " + arg_type);
    } else {
      EXPECT_TRUE(args.starts_with("NoArgs")) << name << ": " << args;
    }
    out[name] = forms;
  }
  return out;
}

Commands native_commands(std::span<const vantorell::ipc::CommandShape> shapes) {
  Commands out;
  for (const auto& command : shapes) {
    std::vector<std::string> forms;
    for (const auto& arg : command.args) forms.push_back(page_form(std::string(arg.key), arg.kind));
    out[std::string(command.name)] = forms;
  }
  return out;
}

TEST(PageContract, ThePagesProgramCommandsAreTheDispatchersWithTheSameArguments) {
  Commands program;
  for (const auto& [name, args] : page_commands()) {
    if (!name.starts_with("plugin:")) program[name] = args;
  }
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program, native_commands(vantorell::commands::command_shapes()));
}

// The page uses some of the framework's commands; each must be granted and
// answered, with the same arguments.
TEST(PageContract, ThePagesFrameworkCommandsAreGrantedAndAnsweredWithTheSameArguments) {
  const auto granted = vantorell::framework::granted_commands();
  const Commands framework = native_commands(vantorell::framework::framework_command_shapes());
  std::size_t used = 0;
  for (const auto& [name, args] : page_commands()) {
    if (!name.starts_with("plugin:")) continue;
    ++used;
    EXPECT_NE(std::find(granted.begin(), granted.end(), name), granted.end()) << name;
    const auto answered = framework.find(name);
    ASSERT_NE(answered, framework.end()) << name;
    EXPECT_EQ(args, answered->second) << name;
  }
  EXPECT_GT(used, 0U);
}

TEST(PageContract, ThePagesEventsAreTheNativeEvents) {
  std::set<std::string> page;
  for (const auto& [name, type] : members(interface_body(without_comments(read_native_ts()), "Events"))) {
    page.insert(name);
  }
  const std::set<std::string> native(vantorell::ipc::kEventNames.begin(), vantorell::ipc::kEventNames.end());
  EXPECT_EQ(page, native);
}

}  // namespace
