#pragma once

#include <glib-object.h>

#include <memory>

namespace vantorel::shell {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// Owns one reference of a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

// Owns memory from g_malloc (strings returned with "transfer full").
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace vantorel::shell
