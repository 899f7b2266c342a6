// A child program for the process tests: writes the arguments it received
// (as the C runtime split them), one per line, to the file named by the
// first, and exits with the code given by the second.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void write_utf8(std::FILE* out, const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  std::fprintf(out, "[%s]\n", bytes.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 100;
  std::FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr) return 101;
  for (int i = 3; i < argc; ++i) write_utf8(out, argv[i]);
  // Standard input is the null device: reading it ends at once.
  std::fprintf(out, "stdin:%d\n", std::fgetc(stdin));
  std::fclose(out);
  return _wtoi(argv[2]);
}
