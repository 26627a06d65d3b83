#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::test {

// One request as the scripted server received it.
struct HttpRequest {
    std::string method;
    std::string target;  // as written on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name, ASCII case ignored.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server does with one request: write `bytes` verbatim (status line, headers and
// body as the test wrote them, so anything a real server would never send can be sent),
// then close the connection, keep it for the next request, or fall silent until the server
// stops.
struct ScriptedReply {
    enum class After { Close, KeepOpen, Hang };

    std::string bytes;
    After after = After::Close;
    // When set, called after `bytes` for more to write, until it answers none or the client
    // goes away: an answer as long as the test wants, never held whole.
    std::function<std::optional<std::string>()> more;

    // A complete answer with Content-Length and the given headers, written in that order.
    static ScriptedReply respond(int status, std::string_view reason,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string body = {});
    // Status line and headers as given, then the body as given: whatever the headers say.
    static ScriptedReply raw(std::string bytes, After after = After::Close);
    // Reads the request and never answers.
    static ScriptedReply silence();
    // Status line and headers as given, then whatever `more` produces, then the close.
    static ScriptedReply stream(std::string head, std::function<std::optional<std::string>()> more);
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, run inside the test process, that
// answers every request with what the handler scripts. The handler runs on the connection's
// own thread. Requests are recorded in arrival order.
class ScriptedHttpServer {
  public:
    using Handler = std::function<ScriptedReply(const HttpRequest&)>;

    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    std::vector<HttpRequest> requests() const;
    // How many connections were accepted so far.
    int connections() const { return connections_.load(); }

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd that wakes every waiting thread at shutdown
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vantorel::test
