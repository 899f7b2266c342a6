# Writes the native side of the page-native contract, a C++ header, from the
# schema both sides follow (src/core/ipc/contract.json):
#   cmake -DSCHEMA=<contract.json> -DOUTPUT=<contract.hpp> -P GenerateContract.cmake
# The header names every command, argument key and event as a constant, and
# states the command tables as shapes that the dispatcher and the framework
# check their own tables against at compile time.
cmake_minimum_required(VERSION 3.25)

file(READ "${SCHEMA}" schema)

# "list_audio_devices", "plugin:window|set_size", "audio-level", "micDevice"
# -> kListAudioDevices, kPluginWindowSetSize, kAudioLevel, kMicDevice
function(constant_name text out)
  string(REGEX REPLACE "[^A-Za-z0-9]+" ";" parts "${text}")
  set(name "k")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    string(SUBSTRING "${part}" 0 1 first)
    string(SUBSTRING "${part}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(arg_kind kind out)
  if(kind STREQUAL "required-text")
    set(value RequiredText)
  elseif(kind STREQUAL "optional-text")
    set(value OptionalText)
  elseif(kind STREQUAL "optional-bool")
    set(value OptionalBool)
  elseif(kind STREQUAL "text-list")
    set(value TextList)
  elseif(kind STREQUAL "integer")
    set(value Integer)
  elseif(kind STREQUAL "number")
    set(value Number)
  else()
    message(FATAL_ERROR "${SCHEMA}: unknown argument kind '${kind}'")
  endif()
  set(${out} "ArgKind::${value}" PARENT_SCOPE)
endfunction()

# Adds the commands of the schema's `member` (a list of commands) to
# command_constants and their argument keys to all_keys, and appends to
# tables the command table `table` with one argument array per command.
set(all_keys "")
set(command_constants "")
set(tables "")
function(command_table member table)
  string(JSON count LENGTH "${schema}" ${member})
  set(arrays "")
  set(rows "")
  set(constants "${command_constants}")
  set(keys "${all_keys}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${schema}" ${member} ${i} name)
    constant_name("${name}" constant)
    string(APPEND constants "inline constexpr std::string_view ${constant} = \"${name}\";\n")
    string(JSON arg_count LENGTH "${schema}" ${member} ${i} args)
    if(arg_count EQUAL 0)
      string(APPEND rows "    CommandShape{command::${constant}, {}},\n")
      continue()
    endif()
    set(shapes "")
    math(EXPR arg_last "${arg_count} - 1")
    foreach(j RANGE ${arg_last})
      string(JSON key GET "${schema}" ${member} ${i} args ${j} key)
      string(JSON kind GET "${schema}" ${member} ${i} args ${j} kind)
      arg_kind("${kind}" kind_value)
      constant_name("${key}" key_constant)
      list(APPEND keys "${key}")
      string(APPEND shapes "    ArgShape{key::${key_constant}, ${kind_value}},\n")
    endforeach()
    set(array "${constant}Args")
    string(APPEND arrays "inline constexpr std::array<ArgShape, ${arg_count}> ${array}{\n${shapes}};\n")
    string(APPEND rows "    CommandShape{command::${constant}, ${array}},\n")
  endforeach()
  set(command_constants "${constants}" PARENT_SCOPE)
  set(all_keys "${keys}" PARENT_SCOPE)
  string(APPEND tables "${arrays}inline constexpr std::array<CommandShape, ${count}> k${table}{\n${rows}};\n\n")
  set(tables "${tables}" PARENT_SCOPE)
endfunction()

command_table(commands Commands)
command_table(frameworkCommands FrameworkCommands)

list(REMOVE_DUPLICATES all_keys)
set(key_constants "")
foreach(key IN LISTS all_keys)
  constant_name("${key}" constant)
  string(APPEND key_constants "inline constexpr std::string_view ${constant} = \"${key}\";\n")
endforeach()

string(JSON event_count LENGTH "${schema}" events)
math(EXPR event_last "${event_count} - 1")
set(event_constants "")
set(event_list "")
foreach(i RANGE ${event_last})
  string(JSON name GET "${schema}" events ${i} name)
  constant_name("${name}" constant)
  string(APPEND event_constants "inline constexpr std::string_view ${constant} = \"${name}\";\n")
  string(APPEND event_list "    event::${constant},\n")
endforeach()

set(text "// Generated from src/core/ipc/contract.json by cmake/GenerateContract.cmake;
// do not edit. Change the schema, and the build writes this file again.
#pragma once
#include <array>
#include <string_view>

#include \"core/ipc/shapes.hpp\"

namespace vantorell::ipc {

// The names of the commands the page may call.
namespace command {
${command_constants}}  // namespace command

// The argument keys of those commands.
namespace key {
${key_constants}}  // namespace key

// The names of the events the native side sends.
namespace event {
${event_constants}}  // namespace event

inline constexpr std::array<std::string_view, ${event_count}> kEventNames{
${event_list}};

// The program's commands and the framework's as the page may call them:
// each command's arguments in reading order.
namespace contract {
${tables}}  // namespace contract

}  // namespace vantorell::ipc
")

# Unchanged text is not written again, so nothing that includes it rebuilds.
set(current "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
