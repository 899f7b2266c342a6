#pragma once
// The few POSIX calls the portable tests use, on Windows. TMPDIR is what the
// tests point at a fresh folder; Windows finds its temporary folder through
// TMP and TEMP, so setting one sets all three.
#ifdef _WIN32
#include <direct.h>
// Winsock 2 before windows.h, which would otherwise bring the old winsock.h
// that Asio refuses.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace posix_shim {
// TMP and TEMP as they were before the first TMPDIR was set.
inline std::optional<std::string>& saved(const char* name) {
  static std::optional<std::string> tmp, temp;
  return std::strcmp(name, "TMP") == 0 ? tmp : temp;
}
inline void save_once(const char* name) {
  static bool tmp_saved = false, temp_saved = false;
  bool& done = std::strcmp(name, "TMP") == 0 ? tmp_saved : temp_saved;
  if (done) return;
  done = true;
  if (const char* value = std::getenv(name)) saved(name) = value;
}
}  // namespace posix_shim

inline int setenv(const char* name, const char* value, int /*overwrite*/) {
  if (std::strcmp(name, "TMPDIR") == 0) {
    for (const char* temp : {"TMP", "TEMP"}) {
      posix_shim::save_once(temp);
      _putenv_s(temp, value);
    }
  }
  return _putenv_s(name, value);
}

// Paths are wide on Windows, so a test's path.c_str() arrives as wide text.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow.data(), size, nullptr, nullptr);
  return setenv(name, narrow.c_str(), overwrite);
}

inline int unsetenv(const char* name) {
  if (std::strcmp(name, "TMPDIR") == 0) {
    for (const char* temp : {"TMP", "TEMP"}) {
      posix_shim::save_once(temp);
      _putenv_s(temp, posix_shim::saved(temp).value_or("").c_str());
    }
  }
  return _putenv_s(name, "");
}

// Windows has no POSIX permission bits to refuse a write with: the user is
// as unhindered as root is on POSIX, so tests that skip for root skip here.
inline unsigned geteuid() { return 0; }

// Windows has no FIFOs: a test that needs one fails to make it.
#define O_NONBLOCK 0
#define O_CLOEXEC 0
inline int mkfifo(const char*, int) {
  errno = ENOSYS;
  return -1;
}

// Replaces the trailing "XXXXXX" with random letters until a new folder can
// be made there.
inline char* mkdtemp(char* pattern) {
  const std::size_t length = std::strlen(pattern);
  if (length < 6) return nullptr;
  static thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = length - 6; i < length; ++i) {
      pattern[i] = static_cast<char>('a' + random() % 26);
    }
    if (_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}
#endif
