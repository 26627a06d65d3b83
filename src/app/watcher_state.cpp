// The watcher as the application uses it: its handler and its restart.
#include "app/watcher_state.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "log/log.hpp"
#include "sync/ignore.hpp"
#include "sync/watcher.hpp"

namespace vantorel::app {

namespace {

// The name as UTF-8 text, each invalid byte sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            min = 0x10000;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        std::uint32_t code = valid ? (lead & (0xFF >> (length + 1))) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
            } else {
                code = (code << 6) | (next & 0x3F);
            }
        }
        if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
            valid = false;
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

bool sets_dirty_flag(const sync::FsEvent& event) {
    switch (event.kind) {
        case sync::EventKind::Create:
        case sync::EventKind::Remove:
            return true;
        case sync::EventKind::Modify:
            return event.modify != sync::ModifyKind::Metadata;
        case sync::EventKind::Any:
        case sync::EventKind::Access:
        case sync::EventKind::Other:
            return false;
    }
    return false;
}

}  // namespace

void on_fs_event(AppState& state, const sync::WatchResult& result) {
    const auto* event = std::get_if<sync::FsEvent>(&result);
    if (event == nullptr || !sets_dirty_flag(*event)) {
        return;
    }
    for (const auto& path : event->paths) {
        const auto name = path.filename();
        if (name.empty() || name == "..") {
            continue;
        }
        if (!sync::is_ignored(lossy_utf8(name.native()))) {
            state.sync_requested().exchange(true, std::memory_order_seq_cst);
            return;
        }
    }
}

void restart_watcher(const AppHandle& app) {
    AppState& state = *app.state;
    auto settings = state.settings();
    if (!settings) {
        log::error(log::kWatcher, "{}", settings.error().message());
        return;
    }
    const auto root = settings->sync_root;

    auto slot = state.watcher_slot().lock();
    if (!slot) {
        log::error(log::kWatcher, "{}", slot.error().message());
        return;
    }
    if (!root) {
        (**slot).reset();
        return;
    }
    // The handler reaches the state by address: the state owns the watcher
    // and stops it before it goes, so the state outlives every call.
    auto started = sync::FolderWatcher::start(
        *root,
        [target = &state](const sync::WatchResult& result) { on_fs_event(*target, result); });
    if (started) {
        // The new watcher is in place before the old one is stopped.
        **slot = std::move(*started);
        return;
    }
    const AppError failure = AppError::other(
        fmt::format("surveillance de {} : {}", root->string(), started.error().message()));
    log::warn(log::kWatcher, "dossier local non surveillé ({}) — repli sur le sondage",
              failure.message());
    (**slot).reset();
}

void refresh_watcher(const AppHandle& app) {
    auto replaced =
        app.state->watcher_slot().with([](std::unique_ptr<sync::FolderWatcher>& watcher) {
            return watcher != nullptr && watcher->root_replaced();
        });
    if (!replaced) {
        log::error(log::kWatcher, "{}", replaced.error().message());
        return;
    }
    if (*replaced) {
        log::info(log::kWatcher, "dossier local remplacé à son emplacement : surveillance reprise");
        restart_watcher(app);
    }
}

}  // namespace vantorel::app
