#pragma once

#include <string>

#include "error/app_error.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace vantorel::test {

// The programs that run the engine outside the test process (a pass killed midway, the
// benchmarks) take the same first arguments and open the same things from them.
//
//   PROGRAM URL USER PASSWORD ...
//   PROGRAM URL USER PASSWORD ZONE LOCAL_FOLDER RECORD_FILE    (a pass)
inline constexpr const char* kPassArguments = "URL USER PASSWORD ZONE LOCAL_FOLDER RECORD_FILE";

// The client of argv[1..3].
Result<webdav::WebDavClient> client_from_arguments(char** argv);

// A pass of argv[1..6] under the given device name, without events.
Result<sync::SyncContext> pass_from_arguments(char** argv, std::string device_name);

// Logs to the log file alone, so that standard output carries only what the program means to.
void quiet_log();

}  // namespace vantorel::test
