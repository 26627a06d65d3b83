#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"

namespace vantorel::commands {

// The answer to one call: the result on success; on failure either the
// {"code","message"} object of a failed command or, for a call that never
// reached its command, a plain text.
struct Reply {
    bool ok = true;
    nlohmann::ordered_json value;
};
using ReplyFn = std::function<void(Reply)>;

// The text of a call whose argument is missing or of the wrong JSON type.
std::string invalid_argument_text(std::string_view command, std::string_view key);
// The text of a call whose text argument holds a NUL, which no name, path,
// address or token can hold (the window shell hands a lone UTF-16 surrogate
// over as a NUL too).
std::string invalid_text_argument_text(std::string_view command, std::string_view key);

// Routes the web interface's calls to the twenty commands. Free of any
// toolkit: the window shell hands each call over with its name, its argument
// object and a way to answer, from the main thread.
class Dispatcher {
  public:
    explicit Dispatcher(Context context) : ctx_(std::move(context)) {}

    // False, and no answer, for a name that is not one of the twenty (case
    // matters); the shell then rejects the call itself. Otherwise the call is
    // answered exactly once: before returning for the commands of the main
    // thread (get_session only once the session restore of the start has
    // ended: until then, from the restore's thread when it ends), later and
    // from another thread for the task commands, which never queue behind each
    // other (each gets a thread at once, and the browser pairing holds none
    // while it waits).
    bool invoke(std::string_view name, const nlohmann::json& args, const ReplyFn& reply) const;

    const Context& context() const { return ctx_; }

  private:
    Context ctx_;
};

}  // namespace vantorel::commands
