#pragma once
// The application's own origin: the embedded asset table served under the
// "vantorell" URI scheme, and the web context that carries it.
#include <webkit2/webkit2.h>

#include <filesystem>

namespace vantorell::gtk {

// Creates the web context shared by the program's windows: the asset scheme
// registered (secure and CORS-enabled, so that module scripts with the
// crossorigin attribute load), and the web view's storage kept in the
// program's own per-user folders.
WebKitWebContext* create_web_context(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir);

}  // namespace vantorell::gtk
