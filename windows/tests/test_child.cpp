// A child program for the process tests: writes the arguments it received
// (as the C runtime split them), one per line, to the file named by the
// first, and exits with the code given by the second. With the single
// argument --end-process it ends through os::end_process while a static
// object's destructor would wait for ever, as the blocking pool's does
// while an upload waits on its service.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "core/os/os.hpp"

namespace {

struct WaitsForEverOnExit {
  ~WaitsForEverOnExit() { Sleep(INFINITE); }
};
WaitsForEverOnExit waits_on_exit;

void write_utf8(std::FILE* out, const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  std::fprintf(out, "[%s]\n", bytes.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--end-process") == 0) vantorell::os::end_process(9);
  if (argc < 3) vantorell::os::end_process(100);
  std::FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr) vantorell::os::end_process(101);
  for (int i = 3; i < argc; ++i) write_utf8(out, argv[i]);
  // Standard input is the null device: reading it ends at once.
  std::fprintf(out, "stdin:%d\n", std::fgetc(stdin));
  std::fclose(out);
  vantorell::os::end_process(_wtoi(argv[2]));
}
