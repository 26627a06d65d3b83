#pragma once

#include "error/app_error.hpp"

namespace vantorel::autostart {

// Starting the program when the user's session opens. The page's settings
// switch calls these three; each desktop has its own way of doing it.
class StartAtLogin {
  public:
    virtual ~StartAtLogin() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

}  // namespace vantorel::autostart
