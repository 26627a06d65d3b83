#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::test {

// A private instance of a real WebDAV server on 127.0.0.1, started for a test fixture by the
// project's tests/support/webdav-server script and stopped (by its pid) when this is dropped.
// It serves `folder` at the server root with Basic authorisation.
class WebDavServer {
  public:
    enum class Kind { Apache, Rclone, Lighttpd, Nginx };

    static std::string_view name(Kind kind);

    // Throws std::runtime_error with the script's complaint when the server cannot start.
    // `bandwidth_limit` (rclone only, for instance "16K" bytes per second, all transfers
    // together) makes it a slow server.
    WebDavServer(Kind kind, const std::filesystem::path& folder, const std::string& user,
                 const std::string& password, const std::string& bandwidth_limit = {});
    ~WebDavServer();
    WebDavServer(const WebDavServer&) = delete;
    WebDavServer& operator=(const WebDavServer&) = delete;

    Kind kind() const { return kind_; }
    // "http://127.0.0.1:PORT", no trailing "/"
    const std::string& url() const { return url_; }
    // Ends the server at once with SIGKILL, as a crash or a power cut would:
    // whatever it was receiving is left as it was on disk.
    void kill_hard() const;

  private:
    Kind kind_;
    std::string url_;
    std::string pid_file_;
};

}  // namespace vantorel::test
