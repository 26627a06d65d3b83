#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error/app_error.hpp"

namespace httplib {
class Server;
}

namespace vantorel::auth {

// What the browser hands back once the user has approved the device, taken as
// it came (no trimming).
struct PairingResult {
    std::string token;
    std::string username;
    std::optional<std::string> org;

    bool operator==(const PairingResult&) const = default;
};

// How long the browser has to come back to the listener.
inline constexpr std::chrono::seconds kPairingTimeout{300};

// 32 bytes from the kernel's random source as 64 lower-case hexadecimal digits.
Result<std::string> new_state_value();

// True when both texts are equal; the time taken does not depend on where they
// first differ, so the state value cannot be guessed byte by byte.
bool state_matches(std::string_view received, std::string_view expected);

// Every byte other than an ASCII letter or digit as "%XX" (upper-case hex).
std::string encode_component(std::string_view text);

// "{app}/auth/device?port={}&state={}&name={}", the application URL without its
// trailing "/", the state value and the device name encoded as above.
std::string pairing_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                        std::string_view device_name);

// Each "%" followed by two hex digits becomes that byte, any other "%" stays;
// the bytes are then read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The query of a request URL (after its first "?") as a map: pieces without "="
// are skipped, keys are decoded as they are, in values "+" is a space before
// decoding, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view url);

// The page sent back to the browser with `message` in its paragraph.
std::string pairing_page(std::string_view message);

struct PairingResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};
PairingResponse pairing_response(int status, std::string_view message);

// The one-shot HTTP listener on the loopback interface. Requests are held by the
// server's threads until the waiting side takes them one at a time and answers;
// closing the listener refuses whatever is still pending and frees the port.
class PairingListener {
  public:
    // A request taken from the listener; answer() or refuse() sends the reply
    // (once). Until then the server's thread that carries it waits.
    class Request {
      public:
        const std::string& target() const;
        void answer(const PairingResponse& response);
        // The reply of a listener that is closing (503, no page).
        void refuse();

        struct Slot;
        explicit Request(std::shared_ptr<Slot> slot);

      private:
        std::shared_ptr<Slot> slot_;
    };
    using Take = std::function<void(Result<Request>)>;

    // Listens on `address` ("host:port", port 0 for an ephemeral one). The host
    // must be an IPv4 literal; the pairing always passes "127.0.0.1:0".
    static Result<std::unique_ptr<PairingListener>> start(std::string_view address);

    // Closes (see close). Never from one of the server's own threads, whose
    // end it waits for.
    ~PairingListener();
    PairingListener(const PairingListener&) = delete;
    PairingListener& operator=(const PairingListener&) = delete;

    std::uint16_t port() const { return port_; }

    // Hands the next request to `take` without waiting for it: at once when one
    // is pending, else from the server's thread when it comes. `take` gets Other
    // "écoute locale interrompue : {}" instead once the listener is closed or the
    // server stopped on its own. One taker at a time.
    void async_receive(Take take);

    // Idempotent; like the destructor, never from one of the server's threads.
    void close();

  private:
    PairingListener() = default;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;

    std::mutex mutex_;
    std::deque<std::shared_ptr<Request::Slot>> queue_;
    Take taker_;
    bool closed_ = false;
    bool stopped_ = false;
};

// What one request to the listener decides: the page sent back, and the end
// of the wait when the request carried a token (a request without one gets 404
// and the wait goes on; then the state value and the user name decide between
// 400 and 200).
struct Verdict {
    PairingResponse answer;
    std::optional<Result<PairingResult>> outcome;
};
Verdict judge_callback(std::string_view target, std::string_view expected_state);

// Arms a one-shot timer: `then(true)` once `delay` has gone by, `then(false)`
// when it is cancelled or the program stops first. Answers the function that
// cancels it.
using ArmDeadline = std::function<std::function<void()>(std::chrono::steady_clock::duration,
                                                        std::function<void(bool)>)>;

// Waits for the browser without holding a thread: the listener's own threads
// judge each request as it comes, and a timer ends the wait with Other "Délai
// dépassé : aucune réponse du navigateur." once `timeout` has gone by without
// an accepted callback. `done` runs exactly once, from one of those threads (or
// from this call), so it must not block; closing the listener is its caller's
// business, off the listener's threads.
void await_pairing_callback(std::shared_ptr<PairingListener> listener, std::string expected_state,
                            std::chrono::steady_clock::duration timeout, const ArmDeadline& arm,
                            std::function<void(Result<PairingResult>)> done);

}  // namespace vantorel::auth
