/*
 * Drives an external script that starts and stops a real WebDAV server. The constructor runs it
 * with "start" and reads the URL and a pid-file path from the first two lines of its output; the
 * destructor runs "stop" with that pid file. Every argument passes through a shell, so each one is
 * single-quoted. kill_hard goes around the script and signals the recorded pid directly.
 */
#include "support/webdav_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vantorel::test {

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s', which the shell reads back as it's.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

std::string script() {
    return std::string(VANTOREL_SOURCE_DIR) + "/tests/support/webdav-server";
}

// Deleter that lets the unique_ptr close the pipe if reading throws.
struct PipeCloser {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// Runs the command and answers its standard output and exit status; standard error goes to
// the test's own output, where a failed start explains itself.
std::pair<std::string, int> run(const std::string& command) {
    FILE* raw = ::popen(command.c_str(), "r");
    if (raw == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::unique_ptr<FILE, PipeCloser> pipe(raw);
    std::string output;
    char buffer[512];
    // Reads until fread returns 0 at the end of the output. Each chunk appends exactly the n bytes
    // read, so output holding NUL bytes is kept whole.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
        output.append(buffer, n);
    }
    // The pipe is released from the unique_ptr before pclose, so it is not closed twice. pclose
    // gives the wait status, so a nonzero exit code and a death by signal both count as failure.
    const int status = ::pclose(pipe.release());
    return {output, status};
}

}  // namespace

std::string_view WebDavServer::name(Kind kind) {
    switch (kind) {
        case Kind::Apache:
            return "apache";
        case Kind::Rclone:
            return "rclone";
        case Kind::Lighttpd:
            return "lighttpd";
        case Kind::Nginx:
            return "nginx";
    }
    // Reached only for a value outside the four enumerators.
    return "apache";
}

WebDavServer::WebDavServer(Kind kind, const std::filesystem::path& folder, const std::string& user,
                           const std::string& password, const std::string& bandwidth_limit)
    : kind_(kind) {
    // Only a non-empty limit adds an environment assignment in front of the command. For "16K" the
    // command starts with WEBDAV_SERVER_BWLIMIT='16K' followed by a space.
    const std::string limit = bandwidth_limit.empty()
                                  ? ""
                                  : "WEBDAV_SERVER_BWLIMIT=" + shell_quoted(bandwidth_limit) + " ";
    const auto [output, status] =
        run(limit + "WEBDAV_SERVER_OWNER=" + std::to_string(::getpid()) + " " + script() +
            " start " + std::string(name(kind)) + " " + shell_quoted(folder.string()) + " " +
            shell_quoted(user) + " " + shell_quoted(password));
    std::istringstream lines(output);
    // Line one is the URL and line two the pid file. Missing lines leave them empty, which counts
    // as a failed start even when the status is 0.
    std::getline(lines, url_);
    std::getline(lines, pid_file_);
    if (status != 0 || url_.empty() || pid_file_.empty()) {
        throw std::runtime_error("webdav-server could not start " + std::string(name(kind)) + ": " +
                                 output);
    }
}

void WebDavServer::kill_hard() const {
    pid_t pid = 0;
    // A missing or unreadable pid file leaves pid at 0. The check then skips kill, since a pid of
    // 0 or -1 would signal a whole group of processes instead of one.
    std::ifstream(pid_file_) >> pid;
    if (pid > 0) {
        ::kill(pid, SIGKILL);
    }
}

WebDavServer::~WebDavServer() {
    // Stopping goes through the script with the pid file from the start.
    run(script() + " stop " + shell_quoted(pid_file_));
}

}  // namespace vantorel::test
