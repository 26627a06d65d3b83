#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

// Passes bytes both ways between clients and a real server on 127.0.0.1, and drops a
// connection once its client has sent `cut_after` bytes on it: a request whose body is
// cut midway, as a line that fails or a program that stops leaves it at the server.
class CutRelay {
  public:
    // `upstream` is "http://127.0.0.1:PORT".
    CutRelay(const std::string& upstream, std::uint64_t cut_after);
    ~CutRelay();
    CutRelay(const CutRelay&) = delete;
    CutRelay& operator=(const CutRelay&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections dropped so far.
    int cuts() const { return cuts_.load(); }

  private:
    void accept_loop();
    void pump(int client);

    int upstream_port_ = 0;
    std::uint64_t cut_after_;
    int listen_fd_ = -1;
    int stop_fds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> cuts_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

}  // namespace vantorel::test
