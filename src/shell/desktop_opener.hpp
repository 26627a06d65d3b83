#pragma once

#include <filesystem>
#include <string>

#include "platform/services.hpp"

namespace vantorel::shell {

// Hands URLs and paths to the desktop's default applications through GIO.
class DesktopOpener final : public platform::Opener {
  public:
    Status open_path(const std::filesystem::path& path) override;
    Status open_url(const std::string& url) override;
    // Shows the item selected in its folder through the file manager's D-Bus
    // interface; without one, opens the folder that holds it.
    Status reveal(const std::filesystem::path& path);
};

}  // namespace vantorel::shell
