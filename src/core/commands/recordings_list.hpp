#pragma once
// The recordings handed to the page and not yet sent, kept in a list file in
// the user's data folder, so that one whose upload failed, or was cut off by
// a quit, can still be sent after the program starts again.
#include "core/program/program.hpp"

namespace vantorell::commands {

// Takes in the list's recordings that are still the program's own, removes
// the compressed copies left beside them, and keeps the list from now on.
// Each entry point calls it once, before the window's first command.
void keep_recordings_list(Program& program);

}  // namespace vantorell::commands
