#pragma once

namespace vantorel::lib {

// Builds the application and runs its event loop; returns the process's exit status.
int run();

}  // namespace vantorel::lib
