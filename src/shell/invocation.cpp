/*
 * Carries the answer of one page call and reads its arguments. A Responder's copies share one
 * State, where a mutex-guarded flag lets only the first resolve or reject reach the sink; the
 * State's destructor sends an error reply if none came. The text helpers build the rejection
 * messages, shortening names the page sent. with_lone_surrogates_as_nul prepares the raw message
 * text for parsing. argument<T> looks a key up, checks its JSON type strictly and rejects the call
 * itself when the value is unusable.
 */
#include "shell/invocation.hpp"

#include <mutex>

#include <fmt/format.h>

#include "text/text.hpp"

namespace vantorel::shell {

struct Responder::State {
    std::mutex mutex;
    bool answered = false;
    Sink sink;

    // The sink is moved out under the lock and called after the lock is released, so the sink's
    // own work never runs while the mutex is held. A second answer finds answered set and is
    // dropped.
    void send(nlohmann::ordered_json reply) {
        Sink target;
        {
            std::lock_guard lock(mutex);
            if (answered) {
                return;
            }
            answered = true;
            target = std::move(sink);
        }
        if (target) {
            target(std::move(reply));
        }
    }

    // Runs when the last Responder copy goes away. After an answer the sink has been moved out and
    // is empty, so this fires only for a call nobody answered.
    ~State() {
        if (!answered && sink) {
            sink(nlohmann::ordered_json{{"err", "la commande n'a pas répondu"}});
        }
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Responder::resolve(nlohmann::ordered_json value) const {
    nlohmann::ordered_json reply;
    reply["ok"] = std::move(value);
    state_->send(std::move(reply));
}

void Responder::reject(nlohmann::ordered_json error) const {
    nlohmann::ordered_json reply;
    reply["err"] = std::move(error);
    state_->send(std::move(reply));
}

void Responder::answer(const Result<nlohmann::ordered_json>& result) const {
    if (result) {
        resolve(*result);
    } else {
        reject(result.error());
    }
}

void Responder::answer(const Status& status) const {
    if (status) {
        // A successful Status carries no value, so the page receives {"ok": null}.
        resolve(nullptr);
    } else {
        reject(status.error());
    }
}

// A snapshot only: another thread may answer right after the lock is released.
bool Responder::answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

std::string unknown_command_text(std::string_view command) {
    return fmt::format("commande inconnue : {}", text::shortened(command));
}

std::string invalid_argument_text(std::string_view command, std::string_view key) {
    return fmt::format("commande {} : argument « {} » manquant ou invalide",
                       text::shortened(command), key);
}

std::string invalid_text_argument_text(std::string_view command, std::string_view key) {
    return fmt::format(
        "commande {} : argument « {} » invalide : il contient un caractère nul ou un caractère "
        "UTF-16 incomplet",
        text::shortened(command), key);
}

std::string not_allowed_text(std::string_view operation) {
    return fmt::format("opération non autorisée : {}", text::shortened(operation));
}

namespace {

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view json, std::size_t at) {
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = text::hex_value(json[i]);
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string with_lone_surrogates_as_nul(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    // Outside strings every character is copied unchanged; a quote starts a string, whose content,
    // keys included, is scanned for escapes.
    bool in_string = false;
    std::size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (!in_string) {
            in_string = c == '"';
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            ++i;
            continue;
        }
        // A backslash as the very last character has nothing to escape and is copied as it is.
        if (c != '\\' || i + 1 >= json.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const int unit = escaped_unit(json, i);
        if (is_high(unit) && is_low(escaped_unit(json, i + 6))) {
            out.append(json.substr(i, 12));
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            out.append("\\u0000");
            i += 6;
        } else {
            // Any other escape, "\\" and "\"" included, is two characters or a
            // whole "\uXXXX" that stands as it is.
            out.append(json.substr(i, 2));
            i += 2;
        }
    }
    return out;
}

namespace {

const nlohmann::json* find_key(const Invocation& call, std::string_view key) {
    // Arguments that are not a JSON object hold no keys, so every lookup then fails.
    if (!call.args.is_object()) {
        return nullptr;
    }
    const auto found = call.args.find(std::string(key));
    return found == call.args.end() ? nullptr : &*found;
}

// Strict conversion with no coercion between JSON types: "1" is not an integer, and 1.0 is not a
// std::int64_t. Any other T always gives none.
template <class T>
std::optional<T> plain(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string()) {
            return value.get<std::string>();
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean()) {
            return value.get<bool>();
        }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (value.is_number_integer()) {
            return value.get<std::int64_t>();
        }
    }
    return std::nullopt;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A text holding a NUL would be cut short by the C interfaces it is handed to
// (paths, URIs) and name another item than the one sent.
template <class T>
bool holds_nul(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value.find('\0') != std::string::npos;
    } else {
        return false;
    }
}

}  // namespace

template <class T>
std::optional<T> argument(const Invocation& call, std::string_view key) {
    const nlohmann::json* value = find_key(call, key);
    // For std::optional<T> the result is doubly wrapped: the outer optional tells whether the call
    // may go on, and the inner one whether a value was sent. std::in_place with no value builds an
    // empty inner optional.
    if constexpr (is_optional<T>::value) {
        if (value == nullptr || value->is_null()) {
            return std::optional<T>(std::in_place);
        }
        // A value of the wrong type, for example a number for a text, falls through to the
        // rejection below rather than counting as absent.
        if (auto inner = plain<typename T::value_type>(*value)) {
            if (holds_nul(*inner)) {
                call.responder.reject(invalid_text_argument_text(call.command, key));
                return std::nullopt;
            }
            return std::optional<T>(std::in_place, std::move(*inner));
        }
    } else if (value != nullptr) {
        if (auto inner = plain<T>(*value)) {
            if (holds_nul(*inner)) {
                call.responder.reject(invalid_text_argument_text(call.command, key));
                return std::nullopt;
            }
            return inner;
        }
    }
    // The call is answered here, so the caller must not answer it again; a later answer would be
    // dropped anyway.
    call.responder.reject(invalid_argument_text(call.command, key));
    return std::nullopt;
}

// Definitions for exactly the types the header declares extern; argument with any other T has no
// definition to link against.
template std::optional<std::string> argument<std::string>(const Invocation&, std::string_view);
template std::optional<bool> argument<bool>(const Invocation&, std::string_view);
template std::optional<std::int64_t> argument<std::int64_t>(const Invocation&, std::string_view);
template std::optional<std::optional<bool>> argument<std::optional<bool>>(const Invocation&,
                                                                          std::string_view);
template std::optional<std::optional<std::string>> argument<std::optional<std::string>>(
    const Invocation&, std::string_view);

}  // namespace vantorel::shell
