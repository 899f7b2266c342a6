#pragma once
// Building a Windows command line that the C runtime and CommandLineToArgvW
// split back into exactly the arguments given.
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::win {

// One argument, quoted only when it needs to be: empty, or holding a blank,
// a tab, a line break or a double quote. Backslashes are doubled exactly
// where they precede a quote (inside or the closing one).
std::wstring quote_argument(std::wstring_view argument);
// The program followed by its arguments, each quoted as above.
std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace vantorell::win
