#pragma once

#include <string>

namespace vantorel::lib {

// Tells the user why the program cannot start, when it was started from the
// desktop with no terminal to read: an Error line in the log and a message
// dialog when a display is at hand. Returns once the dialog is closed.
void show_startup_failure(const std::string& detail);

// The same, with the line on standard error as well.
void report_startup_failure(const std::string& detail);

}  // namespace vantorel::lib
