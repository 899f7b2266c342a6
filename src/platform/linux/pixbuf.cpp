/*
 * Checks raw icon bytes against their dimensions, then builds a pixbuf that the caller must unref.
 */
#include "platform/linux/pixbuf.hpp"

namespace vantorell::gtk {

GdkPixbuf* pixbuf_from_raw_icon(const framework::RawIcon& icon) {
  // Widened first, so the product is computed in size_t; a 32 by 32 icon needs 4096 bytes.
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.rgba == nullptr || icon.width == 0 || icon.height == 0 || icon.size != expected) {
    return nullptr;
  }
  GBytes* pixels = g_bytes_new(icon.rgba, icon.size);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
  // The pixbuf keeps its own reference to the bytes.
  g_bytes_unref(pixels);
  return pixbuf;
}

}  // namespace vantorell::gtk
