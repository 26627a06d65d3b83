#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace vantorel::test {

// A private WebDAV server on 127.0.0.1 serving a fresh folder at the server
// root, with Basic authorisation; stopped by its pid when dropped.
class LocalDavServer {
  public:
    enum class Kind { Rclone, Apache };

    // Null when the server cannot be started on this machine.
    static std::unique_ptr<LocalDavServer> start(Kind kind);
    ~LocalDavServer();
    LocalDavServer(const LocalDavServer&) = delete;
    LocalDavServer& operator=(const LocalDavServer&) = delete;

    const std::string& base_url() const { return base_url_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The served folder: what the server holds, readable and writable by the test.
    const std::filesystem::path& root() const { return root_; }
    // Makes what the test wrote under root() usable by the server's own user.
    void share() const;

  private:
    LocalDavServer() = default;

    TempDir dir_;
    std::filesystem::path root_;
    std::string base_url_;
    std::string user_ = "u";
    std::string password_ = "p";
    pid_t pid_ = -1;
    Kind kind_ = Kind::Rclone;
};

const char* kind_name(LocalDavServer::Kind kind);

}  // namespace vantorel::test
