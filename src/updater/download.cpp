/*
 * Performs HTTP GET requests with libcurl's easy interface and keeps the whole answer body in
 * memory. perform configures one handle per call and hands a Transfer to the write callback
 * on_body. That callback calls begin before the first chunk to check the status and the announced
 * length, then appends chunks under max_bytes. Afterwards perform turns the flags left in Transfer
 * into an error; download adds the finished event and fetch returns the status with the body as
 * text.
 */
#include "updater/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace vantorel::updater {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Shared between perform and on_body through CURLOPT_WRITEDATA. The callback can only report a
// generic write failure, so perform reads refused_status and too_large afterwards to name the
// cause.
struct Transfer {
    CURL* handle = nullptr;
    const TransferOptions* options = nullptr;
    const DownloadEvents* events = nullptr;
    std::vector<std::uint8_t> body;
    bool started = false;
    long refused_status = 0;  // set when the answer's status stopped the body
    bool too_large = false;
};

bool success_status(long status) {
    return status >= 200 && status < 300;
}

std::optional<std::uint64_t> announced_length(CURL* handle) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

// Runs once, before the first byte of the final answer is kept.
bool begin(Transfer& transfer) {
    // Guards the started event so it fires at most once, however many chunks arrive and even when
    // perform calls begin again for an empty body.
    if (transfer.started) {
        return true;
    }
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // The status is checked before started is set, so a non-2xx answer never fires started and
    // leaves refused_status for perform.
    if (!success_status(status)) {
        transfer.refused_status = status;
        return false;
    }
    transfer.started = true;
    auto length = announced_length(transfer.handle);
    // An announced length above max_bytes stops the transfer before any byte is kept. With no
    // announced length, only the per-chunk check in on_body applies.
    if (length && *length > transfer.options->max_bytes) {
        transfer.too_large = true;
        return false;
    }
    if (transfer.events && transfer.events->started) {
        transfer.events->started(length);
    }
    return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (!begin(transfer)) {
        // Returning CURL_WRITEFUNC_ERROR makes curl_easy_perform stop with a write error; the flag
        // set in Transfer says why.
        return CURL_WRITEFUNC_ERROR;
    }
    // Counts the bytes already kept plus this chunk. With max_bytes 100, 96 kept bytes and a
    // 10-byte chunk make 106, so the chunk is refused and none of it is appended.
    if (transfer.body.size() + length > transfer.options->max_bytes) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.insert(transfer.body.end(), data, data + length);
    if (transfer.events && transfer.events->progress) {
        transfer.events->progress(length);
    }
    return length;
}

bool curl_ready() {
    // A function-local static, so curl_global_init runs once on first use and its result, failure
    // included, is reused by every later call.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct Outcome {
    long status = 0;
    std::vector<std::uint8_t> body;
};

Result<Outcome> perform(const std::string& url, const TransferOptions& options,
                        const DownloadEvents* events) {
    // The same list also restricts redirects, so an https URL redirected to plain http fails
    // unless insecure transport is allowed.
    const char* protocols = options.allow_insecure_transport ? "http,https" : "https";
    if (!url.starts_with("https://") &&
        !(options.allow_insecure_transport && url.starts_with("http://"))) {
        return fail(AppError::network(fmt::format("adresse refusée (https exigé) : {}", url)));
    }
    if (!curl_ready()) {
        return fail(AppError::network("initialisation du client HTTP impossible"));
    }
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        return fail(AppError::network("initialisation du client HTTP impossible"));
    }
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.options = &options;
    transfer.events = events;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!options.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    // Checked before code: when the callback refused the body, code holds only the generic write
    // error, so the status or the size gives the actual cause.
    if (transfer.refused_status != 0) {
        return fail(AppError::http(static_cast<std::uint16_t>(transfer.refused_status)));
    }
    if (transfer.too_large) {
        return fail(AppError::network(fmt::format("réponse trop volumineuse : {}", url)));
    }
    if (code != CURLE_OK) {
        return fail(AppError::network(
            fmt::format("échec du téléchargement de {} : {}", url, curl_easy_strerror(code))));
    }
    // Covers a non-2xx answer whose body never passed through on_body, which leaves refused_status
    // at 0.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (!success_status(status)) {
        return fail(AppError::http(static_cast<std::uint16_t>(status)));
    }
    // An empty body never reaches the write callback.
    if (!begin(transfer)) {
        return fail(AppError::network(fmt::format("réponse trop volumineuse : {}", url)));
    }
    return Outcome{status, std::move(transfer.body)};
}

}  // namespace

Result<std::vector<std::uint8_t>> download(const std::string& url, const TransferOptions& options,
                                           const DownloadEvents& events) {
    auto outcome = perform(url, options, &events);
    if (!outcome) {
        return fail(outcome.error());
    }
    if (events.finished) {
        events.finished();
    }
    return std::move(outcome->body);
}

Result<FetchResult> fetch(const std::string& url, const TransferOptions& options) {
    auto outcome = perform(url, options, nullptr);
    if (!outcome) {
        return fail(outcome.error());
    }
    return FetchResult{outcome->status, std::string(outcome->body.begin(), outcome->body.end())};
}

}  // namespace vantorel::updater
