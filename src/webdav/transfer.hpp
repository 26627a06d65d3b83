#pragma once

// One request on the wire: the callbacks that gather its headers and stream its body both
// ways, pausing the connection while the reader is behind.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "webdav/channel_pool.hpp"
#include "webdav/client.hpp"

namespace vantorel::webdav {

constexpr std::size_t kUploadChunk = 4096;
// Received bytes that wait for the reader before curl is paused: beyond it the connection
// waits, so a slow reader never holds more than this.
constexpr std::size_t kPendingLimit = 1024 * 1024;

// Header names compare without regard to ASCII case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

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

    // A listing must deliver `bytes` in every `window` once its answer has begun; until its
    // first byte, the server may take as long as the stall rule allows to build the answer.
    struct RateRule {
        std::uint64_t bytes = 0;
        std::chrono::steady_clock::duration window{};
    };
    void hold_to(RateRule rule) { rate_rule_ = rule; }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->keeps_rate() ? 0 : 1;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        t->received(length);
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            // The final answer starts afresh after an interim 100.
            t->headers_.clear();
        } else if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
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
        t->received(size * count);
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

    void received(std::size_t bytes) {
        if (rate_rule_ && !window_start_) {
            window_start_ = std::chrono::steady_clock::now();
        }
        received_ += bytes;
    }

    bool keeps_rate() {
        if (!rate_rule_ || !window_start_) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        // A reader that is behind holds the bytes back itself: no fault of the server's.
        if (paused_) {
            window_start_ = now;
            window_bytes_ = received_;
            return true;
        }
        if (now - *window_start_ < rate_rule_->window) {
            return true;
        }
        if (received_ - window_bytes_ < rate_rule_->bytes) {
            return false;
        }
        window_start_ = now;
        window_bytes_ = received_;
        return true;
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
    bool headers_done_ = false;
    std::uint16_t status_ = 0;
    std::string chunk_;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::optional<RateRule> rate_rule_;
    // The window of the rate rule under way, from the answer's first byte on.
    std::optional<std::chrono::steady_clock::time_point> window_start_;
    std::uint64_t window_bytes_ = 0;  // `received_` when that window began
    std::uint64_t received_ = 0;      // of the answer, its headers included
};

}  // namespace vantorel::webdav
