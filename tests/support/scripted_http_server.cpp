/*
 * Runs a small HTTP/1.1 server on loopback. The constructor binds an ephemeral port and starts an
 * accept thread, which spawns one worker thread per connection to run serve. serve parses each
 * request out of its buffer, records it, asks the handler for a reply and writes it. It then
 * closes, keeps reading, streams more or hangs, as the reply says. Shutdown goes through an
 * eventfd that every poll also watches.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/http_wire.hpp"

namespace vantorel::test {

namespace {

// Waits until fd is readable or the stop event fires; false on stop or error.
bool wait_readable(int fd, int stop_fd) {
    // No timeout is set. The eventfd is never read, so once written it stays readable and wakes
    // every present and future waiter.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0 || (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        // POLLHUP and POLLERR count as readable, so the recv that follows sees the end or the
        // error and returns.
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

ScriptedReply ScriptedReply::respond(int status, std::string_view reason,
                                     std::vector<std::pair<std::string, std::string>> headers,
                                     std::string body) {
    // respond(404, "Not Found") yields "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection:
    // close\r\n\r\n".
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) {
        bytes += name + ": " + value + "\r\n";
    }
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    bytes += body;
    return {std::move(bytes), After::Close, {}};
}

ScriptedReply ScriptedReply::raw(std::string bytes, After after) {
    return {std::move(bytes), after, {}};
}

ScriptedReply ScriptedReply::silence() {
    // Empty bytes make send_all return true at once, so serve goes straight to the hang.
    return {{}, After::Hang, {}};
}

ScriptedReply ScriptedReply::stream(std::string head,
                                    std::function<std::optional<std::string>()> more) {
    // No Content-Length is added, so the client can only find the end at the close.
    return {std::move(head), After::Close, std::move(more)};
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0) {
        throw std::runtime_error("scripted server: socket");
    }
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick one; getsockname reads the chosen port back.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        throw std::runtime_error("scripted server: bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the port and both descriptors are ready.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // The order matters. The flag stops loops that check it. The event wakes the acceptor, which
    // is joined so that no worker can be added afterwards. Shutting down the sockets unblocks
    // workers waiting on their clients.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(stop_fd_, &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(mutex_);
        for (int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // The workers are joined outside the lock, because each one takes mutex_ on exit to remove
        // its descriptor.
        workers = std::move(workers_);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string ScriptedHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> ScriptedHttpServer::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

void ScriptedHttpServer::accept_loop() {
    while (wait_readable(listen_fd_, stop_fd_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failed accept is skipped, and the loop waits again.
            continue;
        }
        ++connections_;
        std::lock_guard guard(mutex_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedHttpServer::serve(int fd) {
    std::string buffer;
    char chunk[16384];
    // Appends one recv's worth of data. Returns false on stop, close or error.
    auto fill = [&]() {
        if (!wait_readable(fd, stop_fd_)) {
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    bool open = true;
    while (open && !stopping_) {
        std::size_t end;
        // Bytes after the blank line stay in the buffer as the body or the next pipelined request.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                open = false;
                break;
            }
        }
        if (!open) {
            break;
        }
        HttpRequest request;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const std::size_t sp1 = request_line.find(' ');
        // rfind puts the target between the first and last spaces: "GET /a b HTTP/1.1" gives "/a
        // b".
        const std::size_t sp2 = request_line.rfind(' ');
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            if (next == std::string::npos) {
                next = head.size();
            }
            const std::string_view line(head.data() + at, next - at);
            if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
            }
            at = next + 2;
        }
        std::size_t length = 0;
        if (auto value = request.header("Content-Length")) {
            // Without Content-Length the body is empty. Chunked request bodies are not decoded.
            length = std::stoul(*value);
        }
        while (buffer.size() < length) {
            if (!fill()) {
                open = false;
                break;
            }
        }
        if (!open) {
            break;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
            std::lock_guard guard(mutex_);
            // The request is recorded before the handler runs, so requests() shows it even when
            // the reply hangs or the send fails.
            requests_.push_back(request);
        }
        const ScriptedReply reply = handler_(request);
        if (!send_all(fd, reply.bytes)) {
            break;
        }
        if (reply.more) {
            bool sent = true;
            while (sent && !stopping_) {
                auto piece = reply.more();
                if (!piece) {
                    break;
                }
                sent = send_all(fd, *piece);
            }
            // After streaming, the connection always closes, whatever `after` says.
            break;
        }
        if (reply.after == ScriptedReply::After::Hang) {
            // Waits only on the stop event, ignoring the client, until the destructor writes it.
            pollfd stop{stop_fd_, POLLIN, 0};
            while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
            }
            break;
        }
        // Close ends the loop. KeepOpen goes on to parse the next request from the buffer.
        open = reply.after == ScriptedReply::After::KeepOpen;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor is removed from open_fds_ and closed under the same lock. The destructor
    // therefore never shuts down a number that was already closed and possibly reused.
    std::lock_guard guard(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
}

}  // namespace vantorel::test
