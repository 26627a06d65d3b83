/*
 * Test doubles for command tests. RecordingOpener replaces the desktop opener: it records every
 * path and URL under a mutex, can be told to fail, and hands each URL to a callback.
 * CommandsHarness builds an app fixture with an in-memory keychain and that opener. It runs each
 * command through a new Dispatcher and turns the callback answer into a blocking return value.
 * error_json formats a rejection the same way answer() does, so tests can compare plain strings.
 */
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "platform/services.hpp"
#include "support/app_fixture.hpp"
#include "support/memory_keychain.hpp"

namespace vantorel::test {

// Records what the commands hand to the desktop; can be made to fail, and can
// act on a URL as a browser would.
class RecordingOpener final : public platform::Opener {
  public:
    // The path is recorded before the failure check, so a failed open still shows up as attempted.
    Status open_path(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        if (failure) {
            return fail(*failure);
        }
        return {};
    }
    Status open_url(const std::string& url) override {
        {
            std::lock_guard lock(mutex_);
            urls_.push_back(url);
        }
        if (failure) {
            return fail(*failure);
        }
        if (on_url) {
            on_url(url);
        }
        return {};
    }
    // Returns a copy, so tests can read it while commands on other threads keep recording.
    std::vector<std::filesystem::path> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

    // When set, both open calls record their argument and then return this error.
    std::optional<AppError> failure;
    std::function<void(const std::string&)> on_url;

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
    std::vector<std::string> urls_;
};

// One application without a window, called through the dispatcher as the
// page calls it.
class CommandsHarness {
  public:
    explicit CommandsHarness(config::Settings settings = config::Settings::defaults())
        : app_(std::move(settings)),
          keychain_(std::make_shared<keychain::MemoryKeychain>()),
          opener_(std::make_shared<RecordingOpener>()),
          context_(app_.app(), keychain_) {
        // The opener is installed after the context is built, replacing whatever the app's context
        // held.
        context_.app.opener = opener_;
    }

    // Answers the call, waiting for a task command's answer. A call that the
    // dispatcher does not take answers none.
    std::optional<commands::Reply> call(const std::string& name,
                                        const nlohmann::json& args = nlohmann::json::object()) {
        // The promise and counter are shared with the callback, so they stay alive even if the
        // dispatcher answers from another thread after this call has returned.
        auto promise = std::make_shared<std::promise<commands::Reply>>();
        auto answers = std::make_shared<std::atomic<int>>(0);
        auto future = promise->get_future();
        const commands::Dispatcher dispatcher(context_);
        const bool handled = dispatcher.invoke(name, args, [promise, answers](commands::Reply r) {
            // fetch_add returns the previous count, so only the first answer fulfils the promise.
            // A second set_value would throw, so a second answer is reported as a test failure
            // instead.
            if (answers->fetch_add(1) == 0) {
                promise->set_value(std::move(r));
            } else {
                ADD_FAILURE() << "answered twice";
            }
        });
        // A command the dispatcher did not take must not have answered either.
        if (!handled) {
            EXPECT_EQ(answers->load(), 0);
            return std::nullopt;
        }
        // A command not answered within 30 seconds fails the test and returns nullopt instead of
        // hanging.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was never answered";
            return std::nullopt;
        }
        return future.get();
    }

    // The compact JSON of a successful answer, or "ERR " and the rejection.
    std::string answer(const std::string& name,
                       const nlohmann::json& args = nlohmann::json::object()) {
        auto reply = call(name, args);
        if (!reply) {
            return "UNHANDLED";
        }
        // A success gives the compact JSON. A rejection gives "ERR " plus the JSON, the same form
        // error_json builds.
        return reply->ok ? reply->value.dump() : "ERR " + reply->value.dump();
    }

    app::AppState& state() { return app_.state(); }
    AppFixture& fixture() { return app_; }
    commands::Context& context() { return context_; }
    keychain::MemoryKeychain& keychain() { return *keychain_; }
    RecordingOpener& opener() { return *opener_; }

  private:
    AppFixture app_;
    std::shared_ptr<keychain::MemoryKeychain> keychain_;
    std::shared_ptr<RecordingOpener> opener_;
    // Declared last because members are built in declaration order, and its constructor uses app_
    // and keychain_.
    commands::Context context_;
};

inline std::string error_json(const AppError& error) {
    return "ERR " + error.to_json().dump();
}

}  // namespace vantorel::test
