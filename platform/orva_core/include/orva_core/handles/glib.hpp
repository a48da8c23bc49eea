// orva_core/handles/glib.hpp: owners for GLib and GObject handles.
//   orva_core::GErrorPtr error;  ... some_call(orva_core::out_ptr(error));  if (error) use(error->message);
//   orva_core::GCharPtr text(g_strdup("x"));                       // g_free'd
//   auto obj = orva_core::GObjectRef<GObject>::adopt(g_object_new(...));   // floating refs are sunk
//   auto kept = orva_core::GObjectRef<GObject>::retain(borrowed);          // adds a reference
// Link GLib/GObject where you include this header.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "orva_core/c_handle.hpp"

namespace orva_core {

using GErrorPtr = CHandle<GError, g_error_free>;
// A text GLib allocated (gchar*), released with g_free.
using GCharPtr = CHandle<gchar, g_free>;

namespace detail {
struct GObjectTraits {
  static void ref(gpointer p) noexcept { g_object_ref(p); }
  static void unref(gpointer p) noexcept { g_object_unref(p); }
  // A new GInitiallyUnowned object carries a floating reference: adopting it makes it ours.
  static void sink(gpointer p) noexcept {
    if (g_object_is_floating(p)) g_object_ref_sink(p);
  }
};
}  // namespace detail

// A GObject (or any class derived from it) held by reference.
template <class T = GObject>
using GObjectRef = RefHandle<T, detail::GObjectTraits>;

}  // namespace orva_core
