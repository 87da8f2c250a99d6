#pragma once
// Owning pointers for the C libraries' objects: each gives its object back
// with the library's own call when it goes out of scope, also on the early
// returns of a failed step.
#include <cairo.h>
#include <glib-object.h>
#include <glib.h>

#include "platform/common/owned.hpp"

namespace gl::shell::gtk {

// A reference to a GObject of any type (a web context, a cursor, a stream).
template <class T>
using GObjectRef = Owned<T, g_object_unref>;
// Text that GLib allocated.
using GText = Owned<char, g_free>;
using CairoSurface = Owned<cairo_surface_t, cairo_surface_destroy>;
using CairoContext = Owned<cairo_t, cairo_destroy>;

}  // namespace gl::shell::gtk
