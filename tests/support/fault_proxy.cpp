/*
 * Passes each request received by the embedded scripted server on to a real server, and hands back
 * that server's answer unless a fault callback swaps in its own reply. forward runs on the
 * scripted server's connection thread. It copies the Before and Route callbacks under the mutex,
 * then rebuilds the request with its own Content-Length and Connection: close. exchange sends the
 * rebuilt request on a fresh connection and reads until the close. parse_answer strips the framing
 * headers and decodes the body so that UpstreamAnswer::reply can frame it again, and the Fault in
 * place may then replace the whole answer.
 */
#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/http_wire.hpp"

namespace vantorel::test {

namespace {

// These are the headers that say how a message is delimited on the wire. Both directions drop them
// because the proxy frames every message anew: a chunked upstream answer reaches the client with a
// plain Content-Length.
bool framing(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
           iequals(name, "Connection") || iequals(name, "Keep-Alive");
}

// Sends the request on a connection of its own and reads the answer to the close.
std::string exchange(const std::string& upstream, const std::string& request) {
    const std::string prefix = "http://";
    const std::string rest = upstream.substr(prefix.size());
    const std::size_t colon = rest.rfind(':');
    const std::string host = rest.substr(0, colon);
    const int port = std::stoi(rest.substr(colon + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("fault proxy: socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    std::string answer;
    // When connect fails, the answer stays empty, and parse_answer turns that into a 502.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The answer is read whatever part of the request got through.
        (void)send_all(fd, request);
        char chunk[16384];
        while (true) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero is the upstream's close, which the Connection: close header asks for. Any other
            // error also ends the read, keeping what was already gathered.
            if (n <= 0) {
                break;
            }
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// Each pass reads one hex size line and then that many bytes: "5\r\nhello\r\n0\r\n\r\n" yields
// "hello" and stops at size 0. A chunk cut short ends the loop, keeping the chunks already whole.
// Trailers are never read.
std::string dechunk(std::string_view body) {
    std::string out;
    while (true) {
        const std::size_t line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) {
            break;
        }
        const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
        body.remove_prefix(line_end + 2);
        if (size == 0 || body.size() < size) {
            break;
        }
        out.append(body.substr(0, size));
        // Skips the chunk's data and its CRLF, clamped so that a last chunk without its CRLF does
        // not run past the end.
        body.remove_prefix(std::min(body.size(), size + 2));
    }
    return out;
}

// head_only is set for HEAD, whose Content-Length describes a body that is never sent.
UpstreamAnswer parse_answer(const std::string& raw, bool head_only) {
    UpstreamAnswer answer;
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        // A missing blank line covers both a failed connection (empty text) and an upstream cut
        // before its headers ended.
        answer.status = 502;
        answer.reason = "Bad Gateway";
        return answer;
    }
    const std::string_view head(raw.data(), end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    const std::size_t sp1 = status_line.find(' ');
    const std::size_t sp2 = status_line.find(' ', sp1 + 1);
    // For "HTTP/1.1 404 Not Found", sp1 is 8 and sp2 is 12, so the status digits are substr(9, 3),
    // "404", and the reason is "Not Found".
    answer.status = std::stoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)));
    answer.reason = sp2 == std::string_view::npos ? "" : std::string(status_line.substr(sp2 + 1));
    bool chunked = false;
    std::optional<std::size_t> length;
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string_view::npos) {
            next = head.size();
        }
        const std::string_view line = head.substr(at, next - at);
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = trim(line.substr(0, colon));
            const std::string_view value = trim(line.substr(colon + 1));
            if (iequals(name, "Transfer-Encoding") && iequals(value, "chunked")) {
                chunked = true;
            } else if (iequals(name, "Content-Length")) {
                // A later Content-Length overwrites an earlier one.
                length = std::stoul(std::string(value));
            }
            if (!framing(name)) {
                answer.headers.emplace_back(std::string(name), std::string(value));
            }
        }
        at = next + 2;
    }
    if (head_only) {
        return answer;
    }
    const std::string_view body = std::string_view(raw).substr(end + 4);
    // Chunked takes precedence over a length. With neither, everything up to the close is the
    // body.
    if (chunked) {
        answer.body = dechunk(body);
    } else if (length) {
        answer.body = std::string(body.substr(0, *length));
    } else {
        answer.body = std::string(body);
    }
    return answer;
}

}  // namespace

// respond writes a fresh Content-Length and Connection: close, matching the decoded body.
ScriptedReply UpstreamAnswer::reply() const {
    return ScriptedReply::respond(status, reason, headers, body);
}

// server_ is the last member, so it starts after the mutex and callbacks it reads. It is also
// destroyed first, so its connection threads are joined before those members go away.
FaultProxy::FaultProxy(std::string upstream)
    : upstream_(std::move(upstream)),
      server_([this](const HttpRequest& request) { return forward(request); }) {}

void FaultProxy::set_route(Route route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
}

void FaultProxy::set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

void FaultProxy::set_before(Before before) {
    std::lock_guard lock(mutex_);
    before_ = std::move(before);
}

// Before and Route are copied under the lock and called without it, so a slow callback never
// blocks the setters. A Fault set while the request is upstream still applies to this request,
// since it is read only after the answer arrives.
ScriptedReply FaultProxy::forward(const HttpRequest& request) {
    Before before;
    Route route;
    {
        std::lock_guard lock(mutex_);
        before = before_;
        route = route_;
    }
    if (before) {
        before(request);
    }
    std::string bytes = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
        if (!framing(name)) {
            bytes += name + ": " + value + "\r\n";
        }
    }
    // Content-Length is written even for an empty body, as 0.
    bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    bytes += request.body;
    const UpstreamAnswer answer =
        parse_answer(exchange(route ? route(request) : upstream_, bytes), request.method == "HEAD");
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
    }
    if (fault) {
        // An empty optional passes the real answer on unchanged.
        if (auto replaced = fault(request, answer)) {
            return std::move(*replaced);
        }
    }
    return answer.reply();
}

}  // namespace vantorel::test
