#pragma once

// The curl handles of a client and of every copy of it: the share of name lookups and TLS
// sessions, and the pool of channels that keeps connections open between requests.

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "webdav/client.hpp"

namespace vantorel::webdav {

constexpr std::size_t kIdleChannels = 8;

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

}  // namespace vantorel::webdav
