/*
 * Starts a real WebDAV server of a chosen kind on a fresh temporary folder, and can start another
 * instance on the same folder. A start that throws is written to standard error and becomes null
 * or false instead of an exception. share() opens the permissions of everything under the served
 * root, so a server running as another user can change what the test wrote there.
 */
#include "support/sync_dav_server.hpp"

#include <iostream>
#include <stdexcept>

namespace vantorel::test {

namespace fs = std::filesystem;

// Gives the server kind's short name as an owned string, for log lines and test names.
std::string kind_name(LocalDavServer::Kind kind) {
    return std::string(WebDavServer::name(kind));
}

std::unique_ptr<LocalDavServer> LocalDavServer::start(Kind kind) {
    std::unique_ptr<LocalDavServer> server(new LocalDavServer());
    // The temporary folder is opened to all users first; a server under its own user could not
    // reach the served folder below it otherwise.
    fs::permissions(server->dir_.path(), fs::perms::all);
    server->root_ = server->dir_.path() / "served";
    fs::create_directories(server->root_);
    server->kind_ = kind;
    try {
        server->server_ =
            std::make_unique<WebDavServer>(kind, server->root_, server->user_, server->password_);
    } catch (const std::runtime_error& e) {
        // The reason goes only to the log; PassBench reads the null as ready() == false.
        std::cerr << kind_name(kind) << ": " << e.what() << "\n";
        return nullptr;
    }
    return server;
}

bool LocalDavServer::start_again() {
    // The old instance is dropped before the new one is made, so its destructor stops it before
    // another server is started on the same folder.
    server_.reset();
    try {
        server_ = std::make_unique<WebDavServer>(kind_, root_, user_, password_);
    } catch (const std::runtime_error& e) {
        std::cerr << kind_name(kind_) << ": " << e.what() << "\n";
        return false;
    }
    return true;
}

void LocalDavServer::share() const {
    // A server that runs under a user of its own must be able to change what
    // the test wrote as itself.
    std::error_code ec;
    // Every error lands in ec and is ignored, so one entry that cannot be changed does not stop
    // the walk over the rest.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::all, ec);
    }
    // The iterator never yields the root itself, so its permissions are set separately.
    fs::permissions(root_, fs::perms::all, ec);
}

}  // namespace vantorel::test
