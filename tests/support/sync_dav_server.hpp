#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"

namespace vantorel::test {

// A private real WebDAV server serving a fresh folder, which the sync tests
// also read and write directly to set up and check the server's side.
class LocalDavServer {
  public:
    using Kind = WebDavServer::Kind;

    // Null when the server cannot be started on this machine.
    static std::unique_ptr<LocalDavServer> start(Kind kind);

    const std::string& base_url() const { return server_->url(); }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& root() const { return root_; }
    // Makes what the test wrote under root() writable by the server's own user.
    void share() const;
    // Kills the server with SIGKILL (see WebDavServer::kill_hard).
    void kill_hard() const { server_->kill_hard(); }
    // A new instance of the same kind on the same folder, on a new port; false
    // when it cannot start.
    bool start_again();

  private:
    LocalDavServer() = default;

    Kind kind_ = Kind::Apache;

    TempDir dir_;
    std::filesystem::path root_;
    std::string user_ = "u";
    std::string password_ = "p";
    std::unique_ptr<WebDavServer> server_;
};

std::string kind_name(LocalDavServer::Kind kind);

}  // namespace vantorel::test
