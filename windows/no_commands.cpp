// The Windows build hosts no web view yet, so no page can call the program's
// commands; the framework's own commands still run through the shared base.
// Every program command is reported as unknown, as for any unknown name.
#include "core/commands/dispatch.hpp"

namespace vantorell::commands {

bool dispatch_command(CommandCall& /*call*/) { return false; }

}  // namespace vantorell::commands
