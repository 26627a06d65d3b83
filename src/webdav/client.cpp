#include "webdav/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "webdav/charset.hpp"

namespace vantorel::webdav {

namespace {

constexpr std::size_t kUploadChunk = 4096;
// What curl hands over per callback on the way in and takes per callback on the way out: a
// read callback fills it with several 4096-byte reads, so that a large file goes out in few
// large sends rather than one per read.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kSendBuffer = 256 * 1024;
// Received bytes that wait for the reader before curl is paused: beyond it the connection
// waits, so a slow reader never holds more than this.
constexpr std::size_t kPendingLimit = 1024 * 1024;
// A download starts writing its file back to disk every this many bytes, so that the flush
// at the end has little left to do.
constexpr std::uint64_t kWriteBackRange = 8 * 1024 * 1024;
constexpr std::size_t kLogExcerpt = 1400;
constexpr std::size_t kIdleChannels = 8;

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) {
            n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        }
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

bool encoded_in_segment(unsigned char b) {
    if (b <= 0x1F || b >= 0x7F) {
        return true;
    }
    switch (b) {
        case ' ':
        case '"':
        case '#':
        case '%':
        case '<':
        case '>':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Field values may hold tabs, visible ASCII and bytes above 0x7F; control bytes would let a
// value break out of its header line.
bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

std::string system_error_text(int code) {
    return std::error_code(code, std::system_category()).message();
}

std::string display(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

constexpr std::string_view kNotARegularFile = "n'est pas un fichier ordinaire";

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Put:
            return "PUT";
        case Method::Delete:
            return "DELETE";
        case Method::Mkcol:
            return "MKCOL";
        case Method::Move:
            return "MOVE";
        case Method::Options:
            return "OPTIONS";
        case Method::Propfind:
            return "PROPFIND";
    }
    return "GET";
}

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

std::string_view propfind_log_excerpt(std::string_view text) {
    if (text.size() <= kLogExcerpt) {
        return text;
    }
    std::size_t cut = kLogExcerpt;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

// One multi handle with its easy handle. The multi handle keeps the connections its transfers
// opened, so a channel that goes back to the pool keeps them open for the next request.
// A channel serves one request at a time; the pool hands each to one thread.
struct Channel {
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
};

struct WebDavClient::Shared {
    ClientOptions options;
    std::unique_ptr<CURLSH, ShareDeleter> share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_lock;
    std::vector<std::unique_ptr<Channel>> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }

    std::unique_ptr<Channel> take() {
        {
            std::lock_guard guard(pool_lock);
            if (!idle.empty()) {
                auto channel = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(channel->easy.get());
                return channel;
            }
        }
        auto channel = std::make_unique<Channel>();
        channel->multi.reset(curl_multi_init());
        channel->easy.reset(curl_easy_init());
        if (!channel->multi || !channel->easy) {
            return nullptr;
        }
        return channel;
    }

    void give_back(std::unique_ptr<Channel> channel) {
        std::lock_guard guard(pool_lock);
        if (idle.size() < kIdleChannels) {
            idle.push_back(std::move(channel));
        }
    }
};

// A request on the wire: its handles, what the callbacks gathered so far, and the body.
class Transfer {
  public:
    Transfer(std::shared_ptr<WebDavClient::Shared> shared, std::unique_ptr<Channel> channel)
        : shared_(std::move(shared)), channel_(std::move(channel)) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    ~Transfer() {
        if (added_) {
            // Abandoning a body midway makes curl close that connection.
            curl_multi_remove_handle(channel_->multi.get(), channel_->easy.get());
        }
        if (channel_) {
            shared_->give_back(std::move(channel_));
        }
    }

    CURL* easy() const { return channel_->easy.get(); }

    CURLMcode start() {
        const CURLMcode code = curl_multi_add_handle(channel_->multi.get(), easy());
        added_ = code == CURLM_OK;
        return code;
    }

    template <class Done>
    void pump_until(Done satisfied) {
        while (!done_ && !satisfied()) {
            int running = 0;
            const CURLMcode code = curl_multi_perform(channel_->multi.get(), &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(channel_->multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    done_ = true;
                    result_ = message->data.result;
                }
            }
            if (code != CURLM_OK && !done_) {
                done_ = true;
                result_ = CURLE_FAILED_INIT;
            }
            if (done_ || satisfied()) {
                break;
            }
            curl_multi_poll(channel_->multi.get(), nullptr, 0, 1000, nullptr);
        }
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            // Each answer of a redirect chain (and an interim 100) starts afresh.
            t->headers_.clear();
            t->location_ = false;
        } else if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &code);
            const bool followed = code >= 300 && code < 400 && t->location_;
            if (code >= 200 && !followed) {
                t->headers_done_ = true;
            }
        } else if (line.front() == ' ' || line.front() == '\t') {
            if (!t->headers_.empty()) {  // an obsolete folded continuation line
                t->headers_.back().second += ' ';
                t->headers_.back().second += trim(line);
            }
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = line.substr(0, colon);
            t->headers_.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
            if (equals_ignoring_ascii_case(name, "location")) {
                t->location_ = true;
            }
        }
        return length;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->headers_done_ = true;
        if (t->chunk_.size() >= kPendingLimit) {
            // The reader is behind: curl keeps this piece until it asks for more.
            t->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->chunk_.append(data, size * count);
        return size * count;
    }

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        if (t->body_bytes_) {
            const std::size_t n = std::min(size * count, t->body_bytes_->size() - t->body_offset_);
            std::copy_n(t->body_bytes_->data() + t->body_offset_, n, buffer);
            t->body_offset_ += n;
            return n;
        }
        // Several reads of at most 4096 bytes fill curl's buffer; 0 from the source is its end.
        const std::size_t capacity = size * count;
        std::size_t filled = 0;
        while (filled < capacity) {
            auto read =
                t->source_->read(buffer + filled, std::min(capacity - filled, kUploadChunk));
            if (!read) {
                t->source_error_ = std::move(read.error());
                return CURL_READFUNC_ABORT;
            }
            if (*read == 0) {
                break;
            }
            filled += *read;
        }
        return filled;
    }

    static int on_seek(void* self, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(self);
        if (offset != 0 || origin != SEEK_SET) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        if (t->body_bytes_) {
            t->body_offset_ = 0;
            return CURL_SEEKFUNC_OK;
        }
        return t->source_->rewind && t->source_->rewind() ? CURL_SEEKFUNC_OK
                                                          : CURL_SEEKFUNC_CANTSEEK;
    }

    static std::string_view trim(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
            text.remove_prefix(1);
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
            text.remove_suffix(1);
        }
        return text;
    }

    AppError transport_error(error::RequestStage stage) const {
        if (result_ == CURLE_TOO_MANY_REDIRECTS) {
            stage = error::RequestStage::Redirect;
        }
        return AppError::from_request_error(error::RequestFailure{stage, url_});
    }

    Result<bool> next_chunk(std::string& piece) {
        while (true) {
            if (!chunk_.empty()) {
                // The caller's buffer, emptied, gathers the next piece: its room is kept.
                piece.clear();
                piece.swap(chunk_);
                return true;
            }
            if (paused_) {
                paused_ = false;
                curl_easy_pause(easy(), CURLPAUSE_CONT);
                continue;
            }
            if (done_) {
                if (result_ != CURLE_OK) {
                    return fail(transport_error(error::RequestStage::Body));
                }
                return false;
            }
            pump_until([this] { return !chunk_.empty(); });
        }
    }

    std::shared_ptr<WebDavClient::Shared> shared_;
    std::unique_ptr<Channel> channel_;
    bool added_ = false;
    std::string url_;
    std::unique_ptr<curl_slist, SlistDeleter> request_headers_;
    std::optional<std::string> body_bytes_;
    std::size_t body_offset_ = 0;
    std::optional<BodySource> source_;
    std::optional<std::string> source_error_;

    std::vector<std::pair<std::string, std::string>> headers_;
    bool location_ = false;
    bool headers_done_ = false;
    std::uint16_t status_ = 0;
    std::string chunk_;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

// ---- Response -----------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const {
    return transfer_->status_;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : transfer_->headers_) {
        if (equals_ignoring_ascii_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
    return transfer_->headers_;
}

std::optional<std::uint64_t> Response::content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer_->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
            CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

Result<std::optional<std::string>> Response::next_chunk() {
    std::string piece;
    auto more = transfer_->next_chunk(piece);
    if (!more) {
        return fail(std::move(more.error()));
    }
    return *more ? std::optional<std::string>(std::move(piece)) : std::nullopt;
}

Result<bool> Response::next_chunk(std::string& piece) {
    return transfer_->next_chunk(piece);
}

Result<std::string> Response::read_all() {
    std::string body;
    while (true) {
        auto chunk = next_chunk();
        if (!chunk) {
            return fail(std::move(chunk.error()));
        }
        if (!*chunk) {
            return body;
        }
        body += **chunk;
    }
}

// ---- PendingRequest -----------------------------------------------------------------------

PendingRequest& PendingRequest::header(std::string name, std::string value) {
    if (!invalid_ && (!valid_header_value(value) || !valid_header_value(name) ||
                      name.find(':') != std::string::npos)) {
        invalid_ = fmt::format("builder error: invalid value for header {}", name);
    }
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

PendingRequest& PendingRequest::body(std::string bytes) {
    body_bytes_ = std::move(bytes);
    body_source_.reset();
    return *this;
}

PendingRequest& PendingRequest::body(BodySource source) {
    body_source_ = std::move(source);
    body_bytes_.reset();
    return *this;
}

// ---- WebDavClient -------------------------------------------------------------------------

Result<WebDavClient> WebDavClient::create(std::string_view base_url, std::string username,
                                          std::string token, ClientOptions options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return fail(AppError::other(fmt::format("client HTTP : {}", curl_easy_strerror(global))));
    }
    auto shared = std::make_shared<Shared>();
    shared->options = options;
    shared->share.reset(curl_share_init());
    if (!shared->share) {
        return fail(AppError::other("client HTTP : curl_share_init"));
    }
    CURLSH* share = shared->share.get();
    // Name lookups and TLS sessions are shared between every request of every copy; the
    // connections themselves live in the pooled channels.
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, shared.get()) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return fail(AppError::other("client HTTP : curl_share_setopt"));
    }
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    WebDavClient client;
    client.base_url_ = std::string(base_url);
    client.username_ = std::move(username);
    client.token_ = std::move(token);
    client.http_ = std::move(shared);
    return client;
}

std::string WebDavClient::url(std::string_view path) const {
    std::string joined;
    joined.reserve(path.size() + 16);
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (c != '/' && encoded_in_segment(b)) {
            joined += fmt::format("%{:02X}", b);
        } else {
            joined.push_back(c);
        }
    }
    if (joined.starts_with('/')) {
        return base_url_ + joined;
    }
    return base_url_ + "/" + joined;
}

PendingRequest WebDavClient::request(Method method, std::string_view path) const {
    PendingRequest pending;
    pending.method_ = method;
    const std::string text = url(path);
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    CURLUcode rc = parsed
                       ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS)
                       : CURLUE_OUT_OF_MEMORY;
    char* scheme_text = nullptr;
    if (rc == CURLUE_OK) {
        rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0);
    }
    std::unique_ptr<char, CurlStringDeleter> scheme(scheme_text);
    char* full_text = nullptr;
    if (rc == CURLUE_OK) {
        rc = curl_url_get(parsed.get(), CURLUPART_URL, &full_text, 0);
    }
    std::unique_ptr<char, CurlStringDeleter> full(full_text);
    if (rc != CURLUE_OK) {
        pending.url_ = text;
        pending.invalid_ = fmt::format("builder error: {}", curl_url_strerror(rc));
    } else if (std::string_view s = scheme.get(); s != "http" && s != "https") {
        pending.url_ = full.get();
        pending.invalid_ = fmt::format("builder error: URL scheme is not allowed ({})", s);
    } else {
        pending.url_ = full.get();
    }
    pending.header("Authorization", "Basic " + base64(username_ + ":" + token_));
    return pending;
}

Result<Response> WebDavClient::send(PendingRequest request) const {
    if (request.invalid_) {
        return fail(AppError::other(fmt::format("requête invalide : {}", *request.invalid_)));
    }
    auto channel = http_->take();
    if (!channel) {
        return fail(AppError::other("client HTTP : curl_easy_init"));
    }
    auto transfer = std::make_unique<Transfer>(http_, std::move(channel));
    Transfer& t = *transfer;
    t.url_ = request.url_;
    CURL* easy = t.easy();

    curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
    // The body follows the headers at once; waiting for an interim answer only costs time.
    list = curl_slist_append(list, "Expect:");
    for (const auto& [name, value] : request.headers_) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    t.request_headers_.reset(list);

    const Timeouts& timeouts = http_->options.timeouts;
    const std::string_view method = method_name(request.method_);
    curl_easy_setopt(easy, CURLOPT_URL, t.url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, http_->share.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, http_->options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stall.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);

    if (request.body_source_ || request.body_bytes_) {
        std::uint64_t length = 0;
        if (request.body_source_) {
            length = request.body_source_->length;
            t.source_ = std::move(request.body_source_);
        } else {
            length = request.body_bytes_->size();
            t.body_bytes_ = std::move(request.body_bytes_);
        }
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    }
    if (request.method_ == Method::Get) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method_ != Method::Put || !(t.source_ || t.body_bytes_)) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }

    if (t.start() != CURLM_OK) {
        return fail(AppError::other("client HTTP : curl_multi_add_handle"));
    }
    t.pump_until([&t] { return t.headers_done_; });
    if (!t.headers_done_) {
        if (t.result_ != CURLE_OK) {
            return fail(t.transport_error(error::RequestStage::Send));
        }
        t.headers_done_ = true;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    t.status_ = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));

    log::info(log::kWebdav, "{} {} → {}", method, t.url_, status_text(t.status_));

    const std::uint16_t status = t.status_;
    if (status >= 100 && status <= 299) {
        return Response(std::move(transfer));
    }
    switch (status) {
        case 401:
            return fail(AppError::unauthorized());
        case 403:
            return fail(AppError::read_only());
        case 404:
            return fail(AppError::not_found());
        case 405:
            return fail(AppError::already_exists());
        case 409:
            return fail(AppError::missing_parent());
        case 412:
            return fail(AppError::already_exists());
        case 507:
            return fail(AppError::quota_exceeded());
        default:
            return fail(AppError::http(status));
    }
}

Result<Response> WebDavClient::get(std::string_view path) const {
    return send(request(Method::Get, path));
}

Result<std::uint64_t> WebDavClient::download_to(std::string_view path,
                                                const std::filesystem::path& destination,
                                                const DownloadProgress& progress,
                                                Durability durability) const {
    const DestinationOpener open_destination = [&]() -> Result<localfs::UniqueFd> {
        if (const auto parent = destination.parent_path(); !parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) {
                return fail(AppError::other(
                    fmt::format("création de {} : {}", display(parent), ec.message())));
            }
        }
        // A link would send the bytes elsewhere and a pipe would hold the
        // request until someone reads it: only a regular file is written.
        localfs::UniqueFd file(
            ::open(destination.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!file.valid()) {
            return fail(AppError::other(fmt::format("écriture de {} : {}", display(destination),
                                                    system_error_text(errno))));
        }
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return fail(AppError::other(
                fmt::format("écriture de {} : {}", display(destination), kNotARegularFile)));
        }
        return file;
    };
    return download_into(path, open_destination, destination, progress, durability);
}

Result<std::uint64_t> WebDavClient::download_into(std::string_view path,
                                                  const DestinationOpener& open_destination,
                                                  const std::filesystem::path& shown_as,
                                                  const DownloadProgress& progress,
                                                  Durability durability) const {
    auto response = get(path);
    if (!response) {
        return fail(std::move(response.error()));
    }
    const std::optional<std::uint64_t> total = response->content_length();
    auto opened = open_destination();
    if (!opened) {
        return fail(std::move(opened.error()));
    }
    localfs::UniqueFd file = std::move(*opened);
    auto write_error = [&](int code) {
        return AppError::other(
            fmt::format("écriture de {} : {}", display(shown_as), system_error_text(code)));
    };
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;  // handed to write-back, from the start of the file
    while (true) {
        auto chunk = response->next_chunk();
        if (!chunk) {
            return fail(std::move(chunk.error()));
        }
        if (!*chunk) {
            break;
        }
        const std::string& bytes = **chunk;
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.data() + offset, bytes.size() - offset);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(write_error(errno));
            }
            offset += static_cast<std::size_t>(n);
        }
        written += bytes.size();
        if (durability == Durability::Flushed && written >= flushed + kWriteBackRange) {
            // Write-back of the range just filled starts now, beside the transfer; it is only
            // a hint, never waited for: the flush below is what makes the file durable, so a
            // failure here changes nothing.
            (void)::sync_file_range(file.get(), static_cast<off64_t>(flushed),
                                    static_cast<off64_t>(written - flushed), SYNC_FILE_RANGE_WRITE);
            flushed = written;
        }
        if (progress) {
            progress(written, total);
        }
    }
    // The file is on disk before anyone renames it into place or records it as synced.
    if ((durability == Durability::Flushed && ::fdatasync(file.get()) != 0) || file.close() != 0) {
        return fail(write_error(errno));
    }
    return written;
}

Status WebDavClient::upload_from(const std::filesystem::path& local, std::string_view path,
                                 const UploadObserver& observer) const {
    // A file the user picked may be reached through a link; a pipe is never
    // waited on.
    localfs::UniqueFd file(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return fail(AppError::other(
            fmt::format("lecture de {} : {}", display(local), system_error_text(errno))));
    }
    return upload_file(std::move(file), local, path, observer);
}

Status WebDavClient::upload_file(localfs::UniqueFd opened, const std::filesystem::path& shown_as,
                                 std::string_view path, const UploadObserver& observer) const {
    auto read_error = [&](int code) {
        return AppError::other(
            fmt::format("lecture de {} : {}", display(shown_as), system_error_text(code)));
    };
    auto file = std::make_shared<localfs::UniqueFd>(std::move(opened));
    if (!file->valid()) {
        return fail(read_error(EBADF));
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) {
        return fail(read_error(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(read_error(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(AppError::other(
            fmt::format("lecture de {} : {}", display(shown_as), kNotARegularFile)));
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);

    struct Progress {
        std::uint64_t sent = 0;
    };
    auto state = std::make_shared<Progress>();
    BodySource source;
    source.length = length;
    source.read = [file, state, length, observer](
                      char* buffer,
                      std::size_t capacity) -> std::expected<std::size_t, std::string> {
        // Never more than the announced length: a file that grew is cut where the length
        // said; one that shrank fails the request instead of ending it short.
        const std::uint64_t remaining = length - state->sent;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({capacity, kUploadChunk, remaining}));
        if (want == 0) {
            return 0;
        }
        ssize_t n = 0;
        do {
            n = ::read(file->get(), buffer, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return std::unexpected(system_error_text(errno));
        }
        if (n == 0) {
            return std::unexpected(std::string("file shrank while it was being sent"));
        }
        state->sent += static_cast<std::uint64_t>(n);
        if (observer) {
            observer(state->sent, length);
        }
        return static_cast<std::size_t>(n);
    };
    source.rewind = [file, state] {
        state->sent = 0;
        return ::lseek(file->get(), 0, SEEK_SET) == 0;
    };
    auto response = send(request(Method::Put, path).body(std::move(source)));
    if (!response) {
        return fail(std::move(response.error()));
    }
    return {};
}

Status WebDavClient::remove(std::string_view path) const {
    auto response = send(request(Method::Delete, path));
    if (!response) {
        return fail(std::move(response.error()));
    }
    return {};
}

Status WebDavClient::mkcol(std::string_view path) const {
    auto response = send(request(Method::Mkcol, path));
    if (!response) {
        return fail(std::move(response.error()));
    }
    return {};
}

Status WebDavClient::move_entry(std::string_view from, std::string_view to, bool overwrite) const {
    auto pending = request(Method::Move, from);
    pending.header("Destination", url(to));
    pending.header("Overwrite", overwrite ? "T" : "F");
    auto response = send(std::move(pending));
    if (!response) {
        return fail(std::move(response.error()));
    }
    return {};
}

Result<std::optional<std::string>> WebDavClient::options(std::string_view path) const {
    auto response = send(request(Method::Options, path));
    if (!response) {
        return fail(std::move(response.error()));
    }
    auto allow = response->header("Allow");
    if (!allow) {
        return std::nullopt;
    }
    const bool visible = std::ranges::all_of(*allow, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) {
        return std::nullopt;
    }
    return allow;
}

Result<std::vector<RemoteEntry>> WebDavClient::propfind(std::string_view path, std::uint8_t depth,
                                                        const ReadOptions& options) const {
    auto pending = request(Method::Propfind, path);
    pending.header("Depth", std::to_string(depth));
    pending.header("Content-Type", "application/xml; charset=utf-8");
    pending.body(std::string(kPropfindBody));
    auto response = send(std::move(pending));
    if (!response) {
        return fail(std::move(response.error()));
    }
    if (response->status() != 207 && response->status() != 200) {
        return fail(AppError::protocol(
            fmt::format("PROPFIND a répondu {} au lieu de 207", status_text(response->status()))));
    }

    // The body is decoded and read as it arrives, so that a large listing is never held whole.
    TextDecoder decoder(charset_of_content_type(response->header("Content-Type")));
    MultistatusReader reader(options);
    std::optional<AppError> malformed;
    std::uint64_t received = 0;
    std::string excerpt;
    bool logged = false;
    auto take = [&](std::string_view text) {
        if (!logged && excerpt.size() <= kLogExcerpt + 4) {
            excerpt.append(text.substr(0, kLogExcerpt + 4 - excerpt.size() + 1));
            if (excerpt.size() > kLogExcerpt + 3) {
                log::debug(log::kWebdav, "PROPFIND {} ← {}", path, propfind_log_excerpt(excerpt));
                logged = true;
            }
        }
        if (!malformed) {
            if (auto fed = reader.feed(text); !fed) {
                malformed = std::move(fed.error());
            }
        }
    };
    std::string text;
    std::string chunk;
    while (true) {
        auto more = response->next_chunk(chunk);
        if (!more) {
            // The body did not arrive whole: that outweighs anything the reader found.
            return fail(std::move(more.error()));
        }
        text.clear();
        if (!*more) {
            decoder.finish(text);
            take(text);
            break;
        }
        // Past the limit the answer is dropped, which closes its connection:
        // a body without end is not read on.
        received += chunk.size();
        if (received > options.limits.body_bytes) {
            return fail(AppError::protocol(
                fmt::format("liste trop longue : plus de {} octets", options.limits.body_bytes)));
        }
        decoder.feed(chunk, text);
        take(text);
        if (malformed) {
            // What follows cannot mend the answer, and may never end.
            break;
        }
    }
    if (!logged) {
        log::debug(log::kWebdav, "PROPFIND {} ← {}", path, propfind_log_excerpt(excerpt));
    }
    if (malformed) {
        return fail(std::move(*malformed));
    }
    auto entries = reader.finish();
    if (!entries || depth == 0) {
        return entries;
    }
    const std::string self = normalize_remote_path(path);
    std::erase_if(*entries, [&](const RemoteEntry& entry) {
        return normalize_remote_path(entry.path) == self;
    });
    return entries;
}

Status WebDavClient::check() const {
    auto entries = propfind("/", 0);
    if (!entries) {
        return fail(std::move(entries.error()));
    }
    return {};
}

Result<std::optional<RemoteEntry>> WebDavClient::stat(std::string_view path) const {
    auto entries = propfind(path, 0);
    if (!entries) {
        return fail(std::move(entries.error()));
    }
    if (entries->empty()) {
        return std::nullopt;
    }
    return std::move(entries->front());
}

}  // namespace vantorel::webdav
