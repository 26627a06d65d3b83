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

    std::string url() const { return server_.url(); }
    void set_fault(Fault fault);
    void clear_fault() { set_fault({}); }

  private:
    ScriptedReply forward(const HttpRequest& request);

    std::string host_;
    int port_ = 0;
    std::mutex mutex_;
    Fault fault_;
    ScriptedHttpServer server_;
};

}  // namespace vantorel::test
