#include "support/sync_dav_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, uid_t uid, gid_t gid) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    if (gid != static_cast<gid_t>(-1)) {
        (void)::setgid(gid);
        (void)::setuid(uid);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

}  // namespace

const char* kind_name(LocalDavServer::Kind kind) {
    return kind == LocalDavServer::Kind::Apache ? "apache" : "rclone";
}

std::unique_ptr<LocalDavServer> LocalDavServer::start(Kind kind) {
    std::unique_ptr<LocalDavServer> server(new LocalDavServer());
    server->kind_ = kind;
    const fs::path base = server->dir_.path();
    fs::permissions(base, fs::perms::all);
    server->root_ = base / "served";
    fs::create_directories(server->root_);
    fs::permissions(server->root_, fs::perms::all);
    const int port = free_port();
    server->base_url_ = "http://127.0.0.1:" + std::to_string(port);
    const fs::path log = base / "server.log";

    if (kind == Kind::Rclone) {
        server->pid_ =
            spawn({"rclone", "serve", "webdav", "--addr", "127.0.0.1:" + std::to_string(port),
                   "--user", server->user_, "--pass", server->password_, "--dir-cache-time", "0s",
                   server->root_.string()},
                  log, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    } else {
        // The web server refuses to run as root; it runs as an unprivileged
        // user that the test shares its files with.
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::access("/usr/sbin/apache2", X_OK) != 0) {
            return nullptr;
        }
        const fs::path conf = base / "httpd.conf";
        const fs::path htpasswd = base / "htpasswd";
        const std::string cmd = "htpasswd -bc '" + htpasswd.string() + "' " + server->user_ + " " +
                                server->password_ + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            return nullptr;
        }
        const std::string mods = "/usr/lib/apache2/modules/";
        std::ofstream(conf) << "ServerRoot \"" << base.string() << "\"\n"
                            << "Listen 127.0.0.1:" << port << "\n"
                            << "LoadModule mpm_event_module " << mods << "mod_mpm_event.so\n"
                            << "LoadModule authn_core_module " << mods << "mod_authn_core.so\n"
                            << "LoadModule authn_file_module " << mods << "mod_authn_file.so\n"
                            << "LoadModule authz_core_module " << mods << "mod_authz_core.so\n"
                            << "LoadModule authz_user_module " << mods << "mod_authz_user.so\n"
                            << "LoadModule auth_basic_module " << mods << "mod_auth_basic.so\n"
                            << "LoadModule dav_module " << mods << "mod_dav.so\n"
                            << "LoadModule dav_fs_module " << mods << "mod_dav_fs.so\n"
                            << "PidFile \"" << (base / "httpd.pid").string() << "\"\n"
                            << "ErrorLog \"" << (base / "apache-error.log").string() << "\"\n"
                            << "ServerName 127.0.0.1\n"
                            << "DavLockDB \"" << (base / "davlock").string() << "\"\n"
                            << "DocumentRoot \"" << server->root_.string() << "\"\n"
                            << "<Directory \"" << server->root_.string() << "\">\n"
                            << "  Dav On\n  AuthType Basic\n  AuthName dav\n"
                            << "  AuthUserFile \"" << htpasswd.string() << "\"\n"
                            << "  Require valid-user\n</Directory>\n";
        fs::permissions(htpasswd, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
        server->pid_ = spawn({"/usr/sbin/apache2", "-X", "-f", conf.string()}, log, nobody->pw_uid,
                             nobody->pw_gid);
    }
    for (int i = 0; i < 200; ++i) {
        if (accepts(port)) {
            return server;
        }
        int status = 0;
        if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
            server->pid_ = -1;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
}

void LocalDavServer::share() const {
    if (kind_ != Kind::Apache) {
        return;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::all, ec);
    }
    fs::permissions(root_, fs::perms::all, ec);
}

LocalDavServer::~LocalDavServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // Files the server created belong to its user; the folder is removed by
    // TempDir all the same since the test runs with the rights to do so.
}

}  // namespace vantorel::test
