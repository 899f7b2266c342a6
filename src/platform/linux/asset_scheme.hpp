#pragma once
// The application's own origin on WebKitGTK: the embedded asset table served
// under the "vantorell" URI scheme, and the web context that carries it.
#include <webkit2/webkit2.h>

#include <filesystem>

#include "core/framework/app.hpp"
#include "core/framework/invoke.hpp"

namespace vantorell::gtk {

// The origin that the scheme handler serves.
inline constexpr const char* kSchemeOrigin = framework::kAppOrigin;

// Creates the web context shared by the program's windows: the asset scheme
// registered (secure and CORS-enabled, so that module scripts with the
// crossorigin attribute load) and answered from `app`'s asset table, and
// the web view's storage kept in the program's own per-user folders.
// `app` must outlive the context.
WebKitWebContext* create_web_context(const framework::App& app, const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir);

}  // namespace vantorell::gtk
