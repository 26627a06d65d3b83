// What a window repaints: every rectangle drawn into the shown top-level window of that title,
// as X reports it, one line each ("seconds x y width height", seconds on the monotonic clock),
// for the given number of seconds or until the window goes. Tells a page that repaints a
// small spot from one that repaints most of the window for the same change.
//
//   bench_repaints TITLE SECONDS

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Seconds on the steady clock since its own epoch, so the deadline and each printed time share one
// monotonic scale.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lets unique_ptr hand the name and child list that Xlib allocated back to XFree.
struct XFreeDeleter {
    void operator()(void* data) const { XFree(data); }
};

// True only when the window has a name equal to the title, is an InputOutput window and is
// viewable; a window without a name is skipped before its attributes are read.
bool shown_with_title(Display* display, Window window, std::string_view title) {
    char* raw = nullptr;
    if (XFetchName(display, window, &raw) == 0 || raw == nullptr) {
        return false;
    }
    const std::unique_ptr<char, XFreeDeleter> name(raw);
    XWindowAttributes attributes;
    return title == name.get() && XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.c_class == InputOutput && attributes.map_state == IsViewable;
}

// Checks only the direct children of the default root window and returns the first match, or 0
// when none matches.
Window find(Display* display, std::string_view title) {
    Window root = 0;
    Window parent = 0;
    Window* raw = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &raw, &count) == 0) {
        return 0;
    }
    const std::unique_ptr<Window, XFreeDeleter> children(raw);
    for (unsigned i = 0; i < count; ++i) {
        if (shown_with_title(display, children.get()[i], title)) {
            return children.get()[i];
        }
    }
    return 0;
}

// Windows can vanish between the tree query and later calls; returning 0 keeps Xlib's default
// handler from ending the process on such errors.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_repaints TITLE SECONDS\n");
        return 2;
    }
    const std::string title = argv[1];
    const double end = now() + std::strtod(argv[2], nullptr);
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr),
                                                                     &XCloseDisplay);
    if (!display) {
        std::fprintf(stderr, "bench_repaints: no X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    int event_base = 0;
    int error_base = 0;
    if (XDamageQueryExtension(display.get(), &event_base, &error_base) == 0) {
        std::fprintf(stderr, "bench_repaints: no DAMAGE extension\n");
        return 1;
    }
    Window window = 0;
    // Retries every 20 ms until the window appears; if the deadline passes first, exits with 1.
    while ((window = find(display.get(), title)) == 0) {
        if (now() > end) {
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Raw rectangles are reported one by one rather than merged, which gives one output line per
    // drawn rectangle.
    const Damage damage = XDamageCreate(display.get(), window, XDamageReportRawRectangles);
    // Asks for structure events so that an unmap or destroy ends the run with status 0.
    XSelectInput(display.get(), window, StructureNotifyMask);
    XFlush(display.get());
    pollfd connection{ConnectionNumber(display.get()), POLLIN, 0};
    while (now() < end) {
        // Drains the events Xlib has already queued first, because poll below sees only new data
        // on the socket.
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            if (event.type == event_base + XDamageNotify) {
                const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
                std::printf("%.4f %d %d %d %d\n", now(), notify.area.x, notify.area.y,
                            notify.area.width, notify.area.height);
            } else if (event.type == DestroyNotify || event.type == UnmapNotify) {
                std::fflush(stdout);
                return 0;
            }
        }
        std::fflush(stdout);
        // Waits at most 50 ms, so the deadline is checked often without spinning.
        poll(&connection, 1, 50);
    }
    XDamageDestroy(display.get(), damage);
    return 0;
}
