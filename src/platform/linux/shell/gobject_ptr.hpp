// Owning handles for GLib/GObject values.
#pragma once

#include <glib-object.h>

#include <memory>

namespace platform::gtk {

// Skips null, so an empty handle can be reset or destroyed without a call.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// g_free accepts null, so no check is needed here.
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// The null check lets an empty handle go out of scope quietly.
struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Same null check for an error pointer that no call filled in.
struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace platform::gtk
