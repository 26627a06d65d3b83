#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorel::error {

enum class ErrorKind : std::uint8_t {
    Unauthorized,
    ReadOnly,
    NotFound,
    AlreadyExists,
    MissingParent,
    QuotaExceeded,
    Http,
    Network,
    Protocol,
    NotConnected,
    Keychain,
    State,
    Other,
};

// What the HTTP client reports when a request could not be carried out. The
// one-line description names the stage that failed and, when there was a
// request, its URL; the underlying cause is deliberately left out of the text.
enum class RequestStage : std::uint8_t { Send, Redirect, Body, Decode, Builder };

struct RequestFailure {
    RequestStage stage = RequestStage::Send;
    std::optional<std::string> url;

    std::string description() const;
};

// A failure of the keyring layer, described the way the user sees it.
struct KeychainFailure {
    enum class Kind : std::uint8_t {
        PlatformFailure,
        NoStorageAccess,
        NoEntry,
        BadEncoding,
        TooLong,
        Invalid,
        Ambiguous,
    };
    Kind kind = Kind::PlatformFailure;
    std::string detail;        // platform text, reason, or description of the matches
    std::string attribute;     // TooLong, Invalid
    std::uint32_t number = 0;  // limit for TooLong, count for Ambiguous

    static KeychainFailure platform(std::string detail);
    static KeychainFailure no_access(std::string detail);
    static KeychainFailure no_entry();
    static KeychainFailure bad_encoding();
    static KeychainFailure too_long(std::string attribute, std::uint32_t limit);
    static KeychainFailure invalid(std::string attribute, std::string reason);
    static KeychainFailure ambiguous(std::uint32_t count, std::string matches);

    std::string description() const;
};

class AppError {
  public:
    static AppError unauthorized() { return AppError(ErrorKind::Unauthorized); }
    static AppError read_only() { return AppError(ErrorKind::ReadOnly); }
    static AppError not_found() { return AppError(ErrorKind::NotFound); }
    static AppError already_exists() { return AppError(ErrorKind::AlreadyExists); }
    static AppError missing_parent() { return AppError(ErrorKind::MissingParent); }
    static AppError quota_exceeded() { return AppError(ErrorKind::QuotaExceeded); }
    static AppError http(std::uint16_t status);
    static AppError network(std::string text) {
        return AppError(ErrorKind::Network, std::move(text));
    }
    static AppError protocol(std::string text) {
        return AppError(ErrorKind::Protocol, std::move(text));
    }
    static AppError not_connected() { return AppError(ErrorKind::NotConnected); }
    static AppError keychain(std::string text) {
        return AppError(ErrorKind::Keychain, std::move(text));
    }
    static AppError state(std::string text) { return AppError(ErrorKind::State, std::move(text)); }
    static AppError other(std::string text) { return AppError(ErrorKind::Other, std::move(text)); }

    static AppError from_request_error(const RequestFailure& failure);
    static AppError from_keychain_error(const KeychainFailure& failure);

    ErrorKind kind() const { return kind_; }
    // HTTP status of an Http error, 0 for the other kinds.
    std::uint16_t status() const { return status_; }
    // Payload text of Network, Protocol, Keychain, State and Other; empty otherwise.
    const std::string& text() const { return text_; }

    std::string_view code() const;
    // The French display text shown to the user and written to the log.
    std::string message() const;
    // {"code": ..., "message": ...}, in that order.
    nlohmann::ordered_json to_json() const;
    // Developer-facing form: `NotFound`, `Http(502)`, `Network("...")`; the pretty variant
    // puts the payload on its own indented line.
    std::string debug(bool pretty = false) const;
    std::string_view kind_name() const;

    bool operator==(const AppError&) const = default;

  private:
    explicit AppError(ErrorKind kind, std::string text = {}, std::uint16_t status = 0)
        : kind_(kind), text_(std::move(text)), status_(status) {}

    ErrorKind kind_;
    std::string text_;
    std::uint16_t status_;
};

}  // namespace vantorel::error

namespace vantorel {
using error::AppError;
template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError error) {
    return std::unexpected(std::move(error));
}
}  // namespace vantorel
