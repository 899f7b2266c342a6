#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/framework/assets.hpp"

namespace vantorell::gtk {

// A new pixbuf with a copy of the icon's RGBA pixels, or null when the icon
// is empty or its size does not match its pixel count.
GdkPixbuf* pixbuf_from_raw_icon(const framework::RawIcon& icon);

}  // namespace vantorell::gtk
