/*
 * Relays TCP between loopback clients and a loopback upstream port, and drops each connection once
 * its client has sent cut_after bytes. The constructor binds a kernel-chosen loopback port and a
 * stop pipe, then starts an acceptor thread; each accepted client gets a pump thread that connects
 * upstream and copies both ways. At destruction one byte written to the pipe ends every poll loop,
 * after which all threads are joined and the descriptors closed.
 */
#include "support/cut_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vantorel::test {

CutRelay::CutRelay(const std::string& upstream, std::uint64_t cut_after) : cut_after_(cut_after) {
    // The port is the digits after the last ':'; stoi throws if none follow.
    upstream_port_ = std::stoi(upstream.substr(upstream.rfind(':') + 1));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed port lets the kernel pick a free one, which getsockname then reads back into
    // port_.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_fds_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cut relay: listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

CutRelay::~CutRelay() {
    (void)::write(stop_fds_[1], "x", 1);
    // The acceptor is joined first, so no pump thread can be added while pumps_ is being walked.
    acceptor_.join();
    for (auto& pump : pumps_) {
        pump.join();
    }
    ::close(listen_fd_);
    ::close(stop_fds_[0]);
    ::close(stop_fds_[1]);
}

void CutRelay::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            std::lock_guard lock(mutex_);
            // The mutex guards pumps_ against concurrent additions.
            pumps_.emplace_back([this, client] { pump(client); });
        }
    }
}

void CutRelay::pump(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::uint64_t sent = 0;
        char buffer[65536];
        bool open = true;
        while (open) {
            pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN) != 0) {
                break;
            }
            // Both sides are served on each wake; POLLHUP and POLLERR count too, so a closed peer
            // makes read return 0 or fail and the connection ends.
            for (int side = 0; side < 2 && open; ++side) {
                if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const int from = side == 0 ? client : server;
                const int to = side == 0 ? server : client;
                std::size_t want = sizeof buffer;
                if (side == 0) {
                    // Client reads are capped at what remains of the budget, so exactly cut_after
                    // bytes reach the server: with 1000 and 900 already sent, the next read takes
                    // at most 100. With cut_after 0 the read asks for 0 bytes, returns 0, and the
                    // connection closes without a cut counted.
                    want =
                        static_cast<std::size_t>(std::min<std::uint64_t>(want, cut_after_ - sent));
                }
                const ssize_t n = ::read(from, buffer, want);
                // A short send counts as failure; MSG_NOSIGNAL turns a send to a closed peer into
                // an error instead of SIGPIPE.
                if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    open = false;
                    break;
                }
                if (side == 0 && (sent += static_cast<std::uint64_t>(n)) >= cut_after_) {
                    ++cuts_;
                    open = false;
                }
            }
        }
    }
    // Both sockets are closed on every exit from the loop, cut or not.
    if (server >= 0) {
        ::close(server);
    }
    ::close(client);
}

}  // namespace vantorel::test
