#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tray/tray_host.hpp"

namespace vantorel::tray {

// Icons as StatusNotifierItems on the session bus, each under its own bus
// name, with its menu served over com.canonical.dbusmenu. Each icon registers
// with the watcher whenever the watcher's name appears, so a status bar
// started after the program still shows it; with no watcher the icon waits
// quietly. Must be used on the thread that runs the default main context.
Result<std::unique_ptr<TrayHost>> make_status_notifier_host(
    std::string watcher_name = "org.kde.StatusNotifierWatcher");

// RGBA rows to the protocol's pixmap bytes: ARGB32 in network byte order.
std::vector<std::uint8_t> to_argb32(const appconfig::RgbaImage& image);

}  // namespace vantorel::tray
