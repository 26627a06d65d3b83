#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace vantorel::shell {

// The answer to one call of the page. Copies share it; it may be completed from
// any thread, and only the first answer counts. A call whose last copy goes
// away unanswered is rejected, so that the page's promise never hangs.
class Responder {
  public:
    // Receives the reply object of the bridge: {"ok": value} or {"err": value}.
    using Sink = std::function<void(nlohmann::ordered_json reply)>;

    explicit Responder(Sink sink);

    void resolve(nlohmann::ordered_json value) const;
    // `error` is the {"code","message"} object of a failed command, or a text.
    void reject(nlohmann::ordered_json error) const;
    void reject(const AppError& error) const { reject(error.to_json()); }
    // Success with the value, or the error's {"code","message"}.
    void answer(const Result<nlohmann::ordered_json>& result) const;
    void answer(const Status& status) const;

    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call of the page: a command or plugin operation with its JSON arguments.
struct Invocation {
    std::string command;
    nlohmann::json args;  // always an object
    std::string window;   // label of the calling window
    Responder responder;
};

// The program's command dispatcher. Returns false when it does not know the
// name; the shell then rejects the call with a text naming the command. When it
// returns true it has answered the call or will answer it later (any thread).
using CommandHandler = std::function<bool(const Invocation&)>;

// The shell's texts for calls that never reach a command or operation. A name
// the page sent is quoted shortened: it may be of any length.
std::string unknown_command_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key);
std::string invalid_text_argument_text(std::string_view command, std::string_view key);
std::string not_allowed_text(std::string_view operation);

// The page's message as JSON text, with each UTF-16 surrogate escape that is
// not half of a pair replaced by the escape of a NUL: JSON readers refuse such
// text as a whole, so the call could not be answered with the argument that
// holds it, while a NUL is refused by whichever argument carries it.
std::string with_lone_surrogates_as_nul(std::string_view json);

// Reads one argument. A missing key or a value of another JSON type rejects the
// call with invalid_argument_text, and a text holding a NUL with
// invalid_text_argument_text, and gives none; the caller then just returns.
// For std::optional<T> an absent key and null both give an empty optional.
template <class T>
std::optional<T> argument(const Invocation& call, std::string_view key);

extern template std::optional<std::string> argument<std::string>(const Invocation&,
                                                                 std::string_view);
extern template std::optional<bool> argument<bool>(const Invocation&, std::string_view);
extern template std::optional<std::int64_t> argument<std::int64_t>(const Invocation&,
                                                                   std::string_view);
extern template std::optional<std::optional<bool>> argument<std::optional<bool>>(const Invocation&,
                                                                                 std::string_view);
extern template std::optional<std::optional<std::string>> argument<std::optional<std::string>>(
    const Invocation&, std::string_view);

}  // namespace vantorel::shell
