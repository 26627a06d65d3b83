#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_http_server.hpp"

namespace vantorel::test {

// An answer of the real server, its framing removed.
struct UpstreamAnswer {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // framing headers left out
    std::string body;

    // The same answer, framed anew with its length.
    ScriptedReply reply() const;
};

// Stands between the client and a real server on 127.0.0.1 and passes every
// request through, one connection each, unless the fault in place turns the
// real answer into something else: a cut, a 404, a body without end.
class FaultProxy {
  public:
    // Given the request and the real answer, what the client gets instead;
    // none to pass the real answer on.
    using Fault =
        std::function<std::optional<ScriptedReply>(const HttpRequest&, const UpstreamAnswer&)>;

    // `upstream` is "http://127.0.0.1:PORT".
    explicit FaultProxy(std::string upstream);

    // Runs before a request is passed on, on the proxy's thread, while the client waits for
    // its answer: what it does happens between the client's sending and the server's reading.
    using Before = std::function<void(const HttpRequest&)>;

    // The real server a request goes on to, "http://127.0.0.1:PORT", when it is
    // not the one given at construction: one address in front of several servers.
    using Route = std::function<std::string(const HttpRequest&)>;

    std::string url() const { return server_.url(); }
    void set_route(Route route);
    void set_fault(Fault fault);
    void clear_fault() { set_fault({}); }
    void set_before(Before before);

  private:
    ScriptedReply forward(const HttpRequest& request);

    std::string upstream_;
    std::mutex mutex_;
    Route route_;
    Fault fault_;
    Before before_;
    ScriptedHttpServer server_;
};

}  // namespace vantorel::test
