// The request machinery: the client's shared handles made, a request's handle set up and
// sent, its status mapped to errors, its body streamed, and the names of methods and statuses.

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "webdav/channel_pool.hpp"
#include "webdav/client.hpp"
#include "webdav/transfer.hpp"

namespace vantorel::webdav {

namespace {

// What curl hands over per callback on the way in and takes per callback on the way out: a
// read callback fills it with several 4096-byte reads, so that a large file goes out in few
// large sends rather than one per read.
constexpr long kReceiveBuffer = 256 * 1024;
// Handed to curl as CURLOPT_UPLOAD_BUFFERSIZE in exchange; with kUploadChunk at 4096, one on_read
// call can gather up to 256 * 1024 / 4096 = 64 source reads before curl sends.
constexpr long kSendBuffer = 256 * 1024;

// Only status_text uses these phrases, for the log line in exchange; no decision rests on them,
// and any code not listed, such as 299, gets the placeholder.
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

// Field values may hold tabs, visible ASCII and bytes above 0x7F; control bytes would let a
// value break out of its header line.
bool valid_header_value(std::string_view value) {
    // For example, "a\tb" passes, while "a\r\nX: y" fails on the carriage return; DEL (0x7F) is
    // refused as well, and bytes from 0x80 up pass unchanged.
    return std::ranges::none_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

}  // namespace

// std::ranges::equal also compares lengths, so "ETag" equals "etag" but not "ETags"; only A to Z
// are folded, and every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Gives the wire name for each method; exchange passes it to curl as a custom request and also
// writes it in the log line.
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
    // Reached only for a value outside the listed enumerators, which is then named as a GET.
    return "GET";
}

// For example, 207 gives "207 Multi-Status" and 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

// ---- Response -----------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// The move operations and destructor are defaulted here, where Transfer is a complete type,
// because destroying a std::unique_ptr<Transfer> needs the full definition.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// Every accessor goes through transfer_, so it needs a Response that has not been moved from; the
// status was stored by exchange once the headers were in.
std::uint16_t Response::status() const {
    return transfer_->status_;
}

// A linear scan in arrival order that ignores case: when a name repeats, the first value wins, and
// an absent name gives none.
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

// curl reports -1 when the length is unknown, for example when no Content-Length was sent, and
// that case becomes none, as does a failed lookup.
std::optional<std::uint64_t> Response::content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer_->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
            CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

// Returns none at the body's end and an error if the transport failed partway; each piece is
// whatever the write callback had gathered, at most about kPendingLimit plus one callback's data.
Result<std::optional<std::string>> Response::next_chunk() {
    std::string piece;
    auto more = transfer_->next_chunk(piece);
    if (!more) {
        return fail(std::move(more.error()));
    }
    return *more ? std::optional<std::string>(std::move(piece)) : std::nullopt;
}

// Same as above but reuses the caller's string, whose capacity survives the swap in
// Transfer::next_chunk; false marks the end.
Result<bool> Response::next_chunk(std::string& piece) {
    return transfer_->next_chunk(piece);
}

// Pulls chunks until the end and joins them, so the whole body sits in memory; the first transport
// error stops it and discards what was read.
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
    // Only the first bad header is recorded, yet every header is still appended; deliver later
    // refuses the whole request. A name holding ':', such as "X:Y", is also rejected.
    if (!invalid_ && (!valid_header_value(value) || !valid_header_value(name) ||
                      name.find(':') != std::string::npos)) {
        invalid_ = fmt::format("builder error: invalid value for header {}", name);
    }
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

// A byte body and a streamed source exclude each other; whichever setter runs last wins.
PendingRequest& PendingRequest::body(std::string bytes) {
    body_bytes_ = std::move(bytes);
    body_source_.reset();
    return *this;
}

// A streamed source is moved into the transfer by exchange, so it can be sent only once.
PendingRequest& PendingRequest::body(BodySource source) {
    body_source_ = std::move(source);
    body_bytes_.reset();
    return *this;
}

Result<WebDavClient> WebDavClient::create(std::string_view base_url, std::string username,
                                          std::string token, ClientOptions options) {
    // The function-local static runs curl_global_init once per process, with thread-safe
    // initialisation; every later create reuses that result, so a failed init keeps failing.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return fail(AppError::other(fmt::format("client HTTP : {}", curl_easy_strerror(global))));
    }
    // Shared holds the options and the share handle; every copy of the client and every Transfer
    // keep it alive through shared_ptr.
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
        // A failure of any one setting aborts creation; Shared is released with the shared_ptr.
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

namespace {

// With the check in deliver, ten redirects are followed; an eleventh redirect answer is refused,
// so at most eleven requests go out.
constexpr int kMaxRedirects = 10;

// The methods that change the drive; GET, OPTIONS and PROPFIND count as reads and may follow a
// redirect.
bool is_write(Method method) {
    return method == Method::Put || method == Method::Delete || method == Method::Move ||
           method == Method::Mkcol;
}

// 300, 304 and 305 are not on this list, so deliver returns them as answers, and send then maps
// them to an HTTP error.
bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Lets unique_ptr free a CURLU handle with curl_url_cleanup on every return path of origin_of.
struct UrlHandleDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host (lower case) and port, the default one written out; none for a URL that does
// not parse.
std::optional<std::string> origin_of(const std::string& url) {
    // A URL that curl cannot parse has no origin; deliver treats that as a refusal.
    std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string origin;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return std::nullopt;
        }
        origin += text;
        origin += ' ';
        curl_free(text);
    }
    // Lower-cases the joined string, so a host differing only in case counts as the same origin.
    std::ranges::transform(origin, origin.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return origin;
}

}  // namespace

// Delivers the request, then turns any status outside 100 to 299 into an error through map_status.
Result<Response> WebDavClient::send(PendingRequest request) const {
    auto response = deliver(std::move(request));
    if (!response) {
        return response;
    }
    return map_status(std::move(*response));
}

Result<WriteAnswer> WebDavClient::send_conditional(PendingRequest request,
                                                   const WriteCondition& condition) const {
    // The condition is sent as headers: If-Match carries the given tag, and if_absent asks that
    // nothing already exists there.
    if (condition.if_match) {
        request.header("If-Match", *condition.if_match);
    }
    if (condition.if_absent) {
        request.header("If-None-Match", "*");
    }
    auto response = deliver(std::move(request));
    if (!response) {
        return fail(std::move(response.error()));
    }
    WriteAnswer answer;
    // A 412 counts as a failed precondition only when condition.none() is false; otherwise it
    // falls through to map_status, which reports it as already_exists.
    if (response->status() == 412 && !condition.none()) {
        answer.precondition_failed = true;
        return answer;
    }
    auto mapped = map_status(std::move(*response));
    if (!mapped) {
        return fail(std::move(mapped.error()));
    }
    // The tag the server gives the written item, if it sent one; otherwise none.
    answer.etag = mapped->header("ETag");
    return answer;
}

Result<Response> WebDavClient::deliver(PendingRequest request) const {
    // Set by PendingRequest::header, so one bad header stops the request before anything is sent.
    if (request.invalid_) {
        return fail(AppError::other(fmt::format("requête invalide : {}", *request.invalid_)));
    }
    // A write is never sent on elsewhere: the body, or the deletion, would land where the
    // drive never named, and count as done. A read may follow a server that moved an item
    // within its own origin, never to another host or from https to http.
    std::string url = request.url_;
    // Each pass sends the request again to the current URL; the answer from the previous pass is
    // dropped, and its transfer returns its channel to the pool.
    for (int redirects = 0;; ++redirects) {
        auto answer = exchange(request, url);
        if (!answer) {
            return fail(std::move(answer.error()));
        }
        const std::uint16_t status = answer->status();
        if (!is_redirect(status)) {
            return std::move(*answer);
        }
        char* target_text = nullptr;
        // Curl still reports the Location target while it follows nothing itself (FOLLOWLOCATION
        // is off); without one, the redirect answer is returned as is.
        curl_easy_getinfo(answer->transfer_->easy(), CURLINFO_REDIRECT_URL, &target_text);
        if (target_text == nullptr) {
            return std::move(*answer);
        }
        const std::string target = target_text;
        // Any redirect of a write, one whose target cannot be parsed, or one to another scheme,
        // host or port is an error, not an answer.
        if (is_write(request.method_) || !origin_of(target) ||
            origin_of(target) != origin_of(url)) {
            return fail(AppError::other(fmt::format("le serveur redirige vers {}", target)));
        }
        if (redirects == kMaxRedirects) {
            return fail(AppError::from_request_error(
                error::RequestFailure{error::RequestStage::Redirect, request.url_}));
        }
        // The request keeps its in-memory body, so the next exchange sends it again to the new
        // URL.
        url = target;
    }
}

// Statuses from 100 to 299, for example 207, pass; the listed codes get their own errors, and
// anything else, redirects included, becomes a plain HTTP error.
Result<Response> WebDavClient::map_status(Response response) {
    const std::uint16_t status = response.status();
    if (status >= 100 && status <= 299) {
        return response;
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

Result<Response> WebDavClient::exchange(PendingRequest& request, const std::string& url) const {
    // A pooled channel with its own easy and multi handles; empty when none could be made.
    auto channel = http_->take();
    if (!channel) {
        return fail(AppError::other("client HTTP : curl_easy_init"));
    }
    // The Transfer lives on the heap, so the pointers handed to curl callbacks stay valid when it
    // moves into the Response; its destructor returns the channel.
    auto transfer = std::make_unique<Transfer>(http_, std::move(channel));
    Transfer& t = *transfer;
    t.url_ = url;
    CURL* easy = t.easy();

    curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
    // The body follows the headers at once; waiting for an interim answer only costs time.
    list = curl_slist_append(list, "Expect:");
    // A body held in memory leaves with the headers, in one write: streamed, it would follow
    // them in a second one, which the server waits for on every listing.
    const bool from_memory = request.body_bytes_.has_value() && request.method_ != Method::Put;
    bool typed = false;
    for (const auto& [name, value] : request.headers_) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
        typed = typed || equals_ignoring_ascii_case(name, "Content-Type");
    }
    if (from_memory && !typed) {
        // An untyped body sent from memory would otherwise be called a form.
        list = curl_slist_append(list, "Content-Type:");
    }
    // The list must outlive every use of the easy handle, so the transfer owns it.
    t.request_headers_.reset(list);

    const Timeouts& timeouts = http_->options.timeouts;
    const std::string_view method = method_name(request.method_);
    curl_easy_setopt(easy, CURLOPT_URL, t.url_.c_str());
    // Curl leaves the path unchanged, with no squashing of "/../" or "/./", so the server sees
    // exactly the drive's path.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Shares the client's DNS cache and TLS sessions with every other request.
    curl_easy_setopt(easy, CURLOPT_SHARE, http_->share.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, http_->options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    // Only plain HTTP and HTTPS are allowed.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Curl follows nothing; deliver decides on each redirect itself.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    // Curl aborts once the speed stays under one byte per second for timeouts.stall.count()
    // seconds.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stall.count()));
    if (request.method_ == Method::Propfind) {
        // A server may take a while to build a large folder's answer, as long as the stall
        // rule allows any request; once the answer has begun, it must keep the listing's rate.
        t.hold_to({timeouts.listing_rate_bytes,
                   std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                                 timeouts.listing_rate_window)});
        // Turns on the progress callback; when on_progress returns non-zero, curl aborts the
        // transfer, which then surfaces as a transport error.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    }
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Each callback gets &t as its user data and fills that transfer's headers and chunk buffer.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);

    // With neither a source nor bytes, no body is set up.
    if (request.body_source_ || request.body_bytes_) {
        std::uint64_t length = 0;
        if (request.body_source_) {
            // Only a write streams its body, and a write is sent once.
            length = request.body_source_->length;
            // The source leaves the request, and the reset leaves it empty rather than moved-from.
            t.source_ = std::move(request.body_source_);
            request.body_source_.reset();
        } else {
            // Kept in the request: a read that is redirected sends it again.
            length = request.body_bytes_->size();
            // A copy: the request keeps its bytes for a redirected resend, and the transfer keeps
            // its own for curl.
            t.body_bytes_ = request.body_bytes_;
        }
        if (from_memory) {
            // The bytes stay in the transfer for as long as curl may send them again.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
            // POSTFIELDS only points at the bytes, which is why they live in the transfer until
            // curl is done.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body_bytes_->data());
        } else {
            // CURLOPT_UPLOAD makes curl send a PUT of exactly length bytes, read through on_read.
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            // Curl may ask to rewind before sending again; on_seek allows only a rewind to offset
            // 0, which bytes always support and a source only when it has a rewind.
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
        }
    }
    if (request.method_ == Method::Get) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method_ != Method::Put || !(t.source_ || t.body_bytes_)) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }

    // When the handle is added, added_ is set, so the destructor removes it from the multi handle.
    if (t.start() != CURLM_OK) {
        return fail(AppError::other("client HTTP : curl_multi_add_handle"));
    }
    // Runs curl only until the final headers are in; the body is pulled later through next_chunk.
    t.pump_until([&t] { return t.headers_done_; });
    // The transfer ended before the final headers: a curl failure is reported as a send error,
    // while a clean end counts as an answer with no body.
    if (!t.headers_done_) {
        if (t.result_ != CURLE_OK) {
            return fail(t.transport_error(error::RequestStage::Send));
        }
        t.headers_done_ = true;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // Clamps into the 16-bit range: a negative code becomes 0, and anything over 65535 becomes
    // 65535.
    t.status_ = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));

    // Logs every answer, redirects and errors included, before any mapping.
    log::info(log::kWebdav, "{} {} → {}", method, t.url_, status_text(t.status_));
    return Response(std::move(transfer));
}

}  // namespace vantorel::webdav
