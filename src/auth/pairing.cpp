/*
 * Implements the desktop side of browser pairing: a random state value, a pairing URL that carries
 * it, a small local HTTP listener that receives the browser's callback, and the wait that judges
 * that callback. `PairingListener` runs an httplib server on its own thread. Each incoming
 * request, whatever its method or path, gets a shared `Slot` and blocks its server thread until it
 * is answered or refused. Requests go one at a time to the taker that `async_receive` registered,
 * or they are queued until one is registered. `Wait` chains `async_receive` calls, answers each
 * request through `judge_callback`, and ends on the first outcome, its deadline or the listener's
 * end, calling `done` at most once.
 */
#include "auth/pairing.hpp"

#include <sys/random.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>
#include <unicode/unistr.h>

#include "text/text.hpp"

namespace vantorel::auth {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Passes through ICU's UTF-16 string, which turns ill-formed UTF-8 into U+FFFD, so decoded query
// text is always valid UTF-8.
std::string utf8_lossy(const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

std::string reason_of_errno(int error) {
    return std::strerror(error);
}

}  // namespace

// Gets 32 bytes from `getrandom` and hex-encodes them to 64 lowercase characters. The loop is
// needed because `getrandom` may return fewer bytes than asked or fail with EINTR when a signal
// arrives; EINTR retries, and any other error fails with the `strerror` text.
Result<std::string> new_state_value() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(AppError::other(
                fmt::format("source aléatoire indisponible : {}", reason_of_errno(errno))));
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string hex;
    hex.reserve(64);
    // Each byte yields two digits, high nibble first: 0xA7 becomes "a7".
    for (const unsigned char b : bytes) {
        hex.push_back(kHexLower[b >> 4]);
        hex.push_back(kHexLower[b & 0x0F]);
    }
    return hex;
}

bool state_matches(std::string_view received, std::string_view expected) {
    // The length of the expected value is no secret (always 64); only the
    // content must not leak through timing.
    if (received.size() != expected.size()) {
        return false;
    }
    // Differences are OR-ed together instead of stopping at the first mismatch, so the time
    // depends only on the length; `diff` is volatile so that every read and write of it is kept.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        diff = diff | static_cast<unsigned char>(received[i] ^ expected[i]);
    }
    return diff == 0;
}

// Percent-encodes every byte but ASCII letters and digits, with uppercase hex: "Mon Mac" becomes
// "Mon%20Mac", "é" (C3 A9) becomes "%C3%A9", and even '-', '.', '_' and '~' are encoded. The
// reserve covers the worst case of three bytes out per byte in.
std::string encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0x0F]);
        }
    }
    return out;
}

std::string pairing_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                        std::string_view device_name) {
    // Removes any number of trailing slashes, so an app URL ending in "/" does not produce
    // "//auth/device".
    while (!app_url.empty() && app_url.back() == '/') {
        app_url.remove_suffix(1);
    }
    // The port is printed in decimal as is; the state and the device name go through
    // `encode_component`.
    return fmt::format("{}/auth/device?port={}&state={}&name={}", app_url, port,
                       encode_component(state), encode_component(device_name));
}

// Whatever bytes the percent-decoding yields pass through `utf8_lossy`, so invalid UTF-8 becomes
// replacement characters.
std::string percent_decode(std::string_view encoded) {
    return utf8_lossy(text::percent_decode(encoded));
}

// Only the text after the first '?' is parsed, in pieces split on '&'. A piece without '=' is
// dropped, and a piece splits at its first '=', so "a=b=c" gives key "a" and value "b=c". For a
// key that repeats, the last piece wins through `map[]`.
std::map<std::string, std::string> parse_query(std::string_view url) {
    std::map<std::string, std::string> map;
    const auto question = url.find('?');
    if (question == std::string_view::npos) {
        return map;
    }
    std::string_view query = url.substr(question + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string value(piece.substr(eq + 1));
            // '+' becomes a space only in the value, and before decoding, so an encoded "%2B"
            // still comes out as '+'.
            for (char& c : value) {
                if (c == '+') {
                    c = ' ';
                }
            }
            map[percent_decode(piece.substr(0, eq))] = percent_decode(value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return map;
}

// The page is the fixed head, then the message as given, then the closing tags; the reserve is
// exactly the final size.
std::string pairing_page(std::string_view message) {
    static constexpr std::string_view kHead =
        "<!doctype html><meta charset=\"utf-8\"><title>Vantorel Drive</title>\n"
        "<style>\n"
        "  body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;\n"
        "       background:#f7f5f1;color:#211f1b;font:16px/1.5 Montserrat,system-ui,sans-serif}\n"
        "  .card{max-width:380px;padding:34px 32px;border:1px solid #d9d5cc;border-radius:16px;\n"
        "        background:#fff;text-align:center}\n"
        "  .mark{width:38px;height:38px;margin:0 auto 16px;border-radius:11px;background:#2f5fd0;\n"
        "        "
        "color:#fff;display:flex;align-items:center;justify-content:center;font-weight:700}\n"
        "  p{margin:0;color:#6b675f;font-size:15px}\n"
        "</style>\n"
        "<div class=\"card\"><div class=\"mark\">V</div><p>";
    static constexpr std::string_view kTail = "\n</p></div>";
    std::string page;
    page.reserve(kHead.size() + message.size() + kTail.size());
    page.append(kHead).append(message).append(kTail);
    return page;
}

PairingResponse pairing_response(int status, std::string_view message) {
    return {status, "text/html; charset=utf-8", pairing_page(message)};
}

// ---- listener -------------------------------------------------------------

struct PairingListener::Request::Slot {
    // The request target as the server received it (path and query), which `judge_callback`
    // parses.
    std::string target;
    // Guards `response` and `abandoned`; `done` is signalled whenever either one is set.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<PairingResponse> response;
    // At most one of `response` and `abandoned` is ever set: whichever comes first wins.
    bool abandoned = false;
};

PairingListener::Request::Request(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

const std::string& PairingListener::Request::target() const {
    return slot_->target;
}

void PairingListener::Request::answer(const PairingResponse& response) {
    {
        std::lock_guard lock(slot_->mutex);
        // A request that has already been answered or abandoned ignores later answers; the notify
        // happens after the lock is released.
        if (slot_->response || slot_->abandoned) {
            return;
        }
        slot_->response = response;
    }
    slot_->done.notify_all();
}

void PairingListener::Request::refuse() {
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->response || slot_->abandoned) {
            return;
        }
        // Sets `abandoned`, which makes the blocked handler reply 503.
        slot_->abandoned = true;
    }
    slot_->done.notify_all();
}

Result<std::unique_ptr<PairingListener>> PairingListener::start(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return fail(AppError::other(
            fmt::format("écoute locale impossible : adresse invalide « {} »", address)));
    }
    const std::string host(address.substr(0, colon));
    int port = -1;
    const auto port_text = address.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    in_addr v4{};
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
        return fail(AppError::other(
            fmt::format("écoute locale impossible : adresse invalide « {} »", address)));
    }
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
        return fail(AppError::other(
            fmt::format("écoute locale impossible : adresse invalide « {} »", address)));
    }

    std::unique_ptr<PairingListener> listener(new PairingListener());
    listener->server_ = std::make_unique<httplib::Server>();
    auto& server = *listener->server_;
    // One request per connection: nothing lingers on a kept-alive socket once
    // the pairing is over, and closing never waits for an idle browser.
    server.set_keep_alive_max_count(1);
    // Two worker threads: since each handler blocks until its request is settled, at most two
    // requests are in hand at once, and later connections wait in the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(2); };
    // No address or port sharing: the port must be ours alone while the token
    // is on its way.
    server.set_socket_options([](socket_t) {});

    // The handler and the server thread use the listener through a raw pointer; `close`, which the
    // destructor runs, stops the server and joins that thread before the listener goes away.
    PairingListener* self = listener.get();
    auto handler = [self](const httplib::Request& req, httplib::Response& res) {
        // A fresh slot for each request, shared by this handler and whoever receives the
        // `Request`.
        auto slot = std::make_shared<Request::Slot>();
        slot->target = req.target;
        Take taker;
        {
            std::lock_guard lock(self->mutex_);
            // After `close`, new requests get 503 at once and are never queued.
            if (self->closed_) {
                res.status = 503;
                return;
            }
            // A waiting taker gets the request directly, and the swap leaves `taker_` empty, so
            // each `async_receive` call receives at most one request; with no taker, requests
            // queue in arrival order.
            if (self->taker_) {
                taker.swap(self->taker_);
            } else {
                self->queue_.push_back(slot);
            }
        }
        // The taker runs outside the listener's lock, so it can call `async_receive` again without
        // deadlocking.
        if (taker) {
            taker(Request(slot));
        }
        std::unique_lock lock(slot->mutex);
        // Blocks this server thread, with no time limit of its own, until `answer`, `refuse` or
        // `close` settles the slot.
        slot->done.wait(lock, [&] { return slot->response.has_value() || slot->abandoned; });
        if (slot->response) {
            res.status = slot->response->status;
            res.set_content(slot->response->body, slot->response->content_type.c_str());
        } else {
            res.status = 503;
        }
    };
    // The method and the path play no part: only the query matters.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    // `errno` is cleared first, so a bind failure that sets no errno is reported as "liaison
    // refusée" instead of with a stale reason.
    errno = 0;
    int bound = -1;
    // `bind_to_any_port` returns the chosen port or a negative value, and the bool from
    // `bind_to_port` is mapped to the port or -1, so `bound <= 0` catches both failures.
    if (port == 0) {
        bound = server.bind_to_any_port(host);
    } else {
        bound = server.bind_to_port(host, port) ? port : -1;
    }
    if (bound <= 0) {
        const int error = errno;
        return fail(AppError::other(
            fmt::format("écoute locale impossible : {}",
                        error != 0 ? reason_of_errno(error) : std::string("liaison refusée"))));
    }
    listener->port_ = static_cast<std::uint16_t>(bound);
    // When the server loop returns, after a stop or a failure, `stopped_` is set and any waiting
    // taker is failed; the message says whether `close` caused it.
    listener->thread_ = std::thread([self] {
        self->server_->listen_after_bind();
        Take taker;
        bool closed = false;
        {
            std::lock_guard lock(self->mutex_);
            self->stopped_ = true;
            closed = self->closed_;
            taker.swap(self->taker_);
        }
        if (taker) {
            taker(fail(AppError::other(closed ? "écoute locale interrompue : écoute fermée"
                                              : "écoute locale interrompue : le serveur s'est "
                                                "arrêté")));
        }
    });
    // A stop that comes before the server's loop has begun would be missed and
    // the loop would then run for ever: return only once it is running.
    while (!server.is_running()) {
        {
            std::lock_guard lock(listener->mutex_);
            // Also leaves the loop when the server thread has already ended, so a loop that failed
            // at once cannot keep this thread polling forever.
            if (listener->stopped_) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return listener;
}

PairingListener::~PairingListener() {
    close();
}

// Queued requests are handed out before any closed or stopped check, so requests that arrived
// before the server stopped can still be answered. With an empty queue, a closed or stopped
// listener fails the taker at once; otherwise the taker is stored in `taker_` for the next
// request.
void PairingListener::async_receive(Take take) {
    std::unique_lock lock(mutex_);
    if (!queue_.empty()) {
        auto slot = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        take(Request(std::move(slot)));
        return;
    }
    if (closed_) {
        lock.unlock();
        take(fail(AppError::other("écoute locale interrompue : écoute fermée")));
        return;
    }
    if (stopped_) {
        lock.unlock();
        take(fail(AppError::other("écoute locale interrompue : le serveur s'est arrêté")));
        return;
    }
    taker_ = std::move(take);
}

// Returns early once the listener is closed and its thread is joined, so a second call does
// nothing. The listener is marked closed and the queue and taker are taken under the lock. The
// taker is failed, and every queued slot is abandoned so that its handler replies 503 and frees
// its server thread. Only then is the server stopped and its thread joined.
void PairingListener::close() {
    std::deque<std::shared_ptr<Request::Slot>> pending;
    Take taker;
    {
        std::lock_guard lock(mutex_);
        if (closed_ && !thread_.joinable()) {
            return;
        }
        closed_ = true;
        pending.swap(queue_);
        taker.swap(taker_);
    }
    if (taker) {
        taker(fail(AppError::other("écoute locale interrompue : écoute fermée")));
    }
    for (auto& slot : pending) {
        {
            std::lock_guard lock(slot->mutex);
            slot->abandoned = true;
        }
        slot->done.notify_all();
    }
    if (server_) {
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// ---- the wait ---------------------------------------------------------------

Verdict judge_callback(std::string_view target, std::string_view expected_state) {
    // A request without a token gets 404 and no outcome, so the wait goes on to the next one. A
    // token with a missing or wrong state ends the wait with an error, and so does a missing
    // username; "org" is optional.
    const auto query = parse_query(target);
    const auto token = query.find("token");
    if (token == query.end()) {
        return {pairing_response(404, "Requête inattendue."), std::nullopt};
    }
    const auto state = query.find("state");
    if (state == query.end() || !state_matches(state->second, expected_state)) {
        return {pairing_response(400, "Jeton d'état invalide."),
                fail(AppError::other(
                    "La réponse du navigateur ne correspond pas à la demande (état invalide)."))};
    }
    const auto username = query.find("username");
    if (username == query.end()) {
        return {pairing_response(400, "Réponse incomplète."),
                fail(AppError::protocol("callback sans username"))};
    }
    // Token, username and org, in that order; org stays empty unless the query carries it.
    PairingResult result{token->second, username->second, std::nullopt};
    if (const auto org = query.find("org"); org != query.end()) {
        result.org = org->second;
    }
    return {
        pairing_response(
            200, "Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Vantorel Drive."),
        std::move(result)};
}

namespace {

// One wait in progress. The listener's pending taker and the deadline keep it
// alive; closing the listener releases the taker.
class Wait : public std::enable_shared_from_this<Wait> {
  public:
    Wait(std::shared_ptr<PairingListener> listener, std::string expected,
         std::function<void(Result<PairingResult>)> done)
        : listener_(std::move(listener)), expected_(std::move(expected)), done_(std::move(done)) {}

    // Arms the deadline before the first receive. The deadline callback holds a shared pointer to
    // this `Wait`, keeping it alive until the callback fires; `expired` true means a timeout, and
    // false means the program is stopping.
    void start(std::chrono::steady_clock::duration timeout, const ArmDeadline& arm) {
        auto cancel = arm(timeout, [self = shared_from_this()](bool expired) {
            self->finish(
                expired ? fail(AppError::other("Délai dépassé : aucune réponse du navigateur."))
                        : fail(AppError::other("appairage interrompu : arrêt du programme")));
        });
        // If the deadline already fired during `arm` (the program is stopping), `finish` has run
        // and `over_` is set, so the cancel is called here instead of being stored.
        bool over = false;
        {
            std::lock_guard lock(mutex_);
            over = over_;
            if (!over) {
                cancel_deadline_ = std::move(cancel);
            }
        }
        if (over) {
            // Ended before the deadline could be kept (the program is stopping).
            if (cancel) {
                cancel();
            }
            return;
        }
        next();
    }

  private:
    // Each call registers one taker, which holds a shared pointer to the wait; checking `over_`
    // first keeps an ended wait from asking for more requests.
    void next() {
        {
            std::lock_guard lock(mutex_);
            if (over_) {
                return;
            }
        }
        listener_->async_receive([self = shared_from_this()](Result<PairingListener::Request> got) {
            self->take(std::move(got));
        });
    }

    void take(Result<PairingListener::Request> got) {
        // A closed or stopped listener ends the wait with the listener's own error.
        if (!got) {
            finish(fail(got.error()));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (over_) {
                // Late: the wait ended (by its deadline) before this request came.
                got->refuse();
                return;
            }
        }
        // Every request gets its HTTP answer before the wait's outcome is reported; a request with
        // no outcome leads straight to the next receive.
        auto verdict = judge_callback(got->target(), expected_);
        got->answer(verdict.answer);
        if (verdict.outcome) {
            finish(std::move(*verdict.outcome));
        } else {
            next();
        }
    }

    void finish(Result<PairingResult> outcome) {
        std::function<void()> cancel;
        {
            std::lock_guard lock(mutex_);
            // `over_` lets only the first caller through, whether that is the deadline, the
            // listener or a verdict. The deadline is cancelled and `done_` is called outside the
            // lock.
            if (over_) {
                return;
            }
            over_ = true;
            cancel.swap(cancel_deadline_);
        }
        if (cancel) {
            cancel();
        }
        done_(std::move(outcome));
    }

    // Shared ownership keeps the listener alive for as long as the wait can still call
    // `async_receive`.
    std::shared_ptr<PairingListener> listener_;
    const std::string expected_;
    const std::function<void(Result<PairingResult>)> done_;
    std::mutex mutex_;
    bool over_ = false;
    std::function<void()> cancel_deadline_;
};

}  // namespace

void await_pairing_callback(std::shared_ptr<PairingListener> listener, std::string expected_state,
                            std::chrono::steady_clock::duration timeout, const ArmDeadline& arm,
                            std::function<void(Result<PairingResult>)> done) {
    // The local shared pointer dies right after `start`; from then on the wait lives only through
    // the deadline callback and the pending taker.
    std::make_shared<Wait>(std::move(listener), std::move(expected_state), std::move(done))
        ->start(timeout, arm);
}

}  // namespace vantorel::auth
