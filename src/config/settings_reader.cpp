/*
 * Parses settings.json through nlohmann's SAX interface, building a Settings value event by event
 * so that each fault can be reported with its own wording, line and column. CountingIterator feeds
 * the parser one byte at a time and records the furthest byte read in a pointer it shares with
 * SettingsReader. The reader turns that position into a line and a column. The record is accepted
 * either as an object keyed by camelCase names, with unknown keys skipped and duplicates refused,
 * or as an array holding the values in Field order. from_json returns the record only when the
 * parse succeeded and the reader stored no error.
 */
#include "config/settings.hpp"

#include <fmt/format.h>
#include <array>
#include <iterator>

#include <nlohmann/json.hpp>

#include "text/text.hpp"

// Reading settings.json, with the position of the first fault in its error.
namespace vantorel::config {

namespace {

using Json = nlohmann::json;

// Walks the text byte by byte for the parser and remembers how far it went, so
// that a value's callback knows where the value ended.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // Forward iterators must be default-constructible. This one points nowhere and records
    // nothing.
    CountingIterator() = default;
    // Each advance past `*furthest` moves it forward, so it holds the furthest byte the parser has
    // reached. The end iterator is given nullptr and never records.
    CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

    // The parser takes a NUL for the end of its input, which would accept a
    // record followed by a NUL and report a zero-filled file as empty. A NUL
    // is never valid JSON text, wherever it stands; read as another control
    // character it is refused as one, at its own position.
    reference operator*() const { return *at_ == '\0' ? '\x01' : *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (furthest_ != nullptr && at_ > *furthest_) {
            *furthest_ = at_;
        }
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    // Only positions are compared, so the end iterator, which has no tracker, still equals a begin
    // iterator that has reached it.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_ = nullptr;
    const char** furthest_ = nullptr;
};

// Values 0 to 9 follow the order of kKeys and of the array form. Casting a key index or an element
// count therefore gives its field.
enum class Field : int {
    WebdavUrl,
    AppUrl,
    Username,
    Org,
    SyncRoot,
    SyncZone,
    DeviceName,
    ForcedWritable,
    ForcedReadonly,
    Notifications,
    Unknown,
};

constexpr std::array<std::string_view, 10> kKeys = {
    "webdavUrl",  "appUrl",         "username",       "org",          "syncRoot", "syncZone",
    "deviceName", "forcedWritable", "forcedReadonly", "notifications"};

// A linear, case-sensitive search, so "WebdavUrl" maps to Unknown and its value is skipped.
Field field_of(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == key) {
            return static_cast<Field>(i);
        }
    }
    return Field::Unknown;
}

// These four fields accept null, which leaves their default of no value.
bool is_optional(Field field) {
    return field == Field::Username || field == Field::Org || field == Field::SyncRoot ||
           field == Field::SyncZone;
}

bool is_list(Field field) {
    return field == Field::ForcedWritable || field == Field::ForcedReadonly;
}

// The wording for what a field expects, placed after "expected" in type errors.
const char* expectation(Field field) {
    switch (field) {
        case Field::SyncRoot:
            return "path string";
        case Field::ForcedWritable:
        case Field::ForcedReadonly:
            return "a sequence";
        case Field::Notifications:
            return "a boolean";
        default:
            return "a string";
    }
}

// fmt prints 2.0 as "2", so ".0" is appended unless the text already holds a point or an exponent,
// or spells inf or nan (through 'i' and 'n'). For example, 2.0 gives "2.0".
std::string float_text(double value) {
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".eEni") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Bytes that can belong to a JSON number. They tell whether the parser's one-byte lookahead after
// a number was taken.
bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Collects the record from the parser's events. Positions are those of the last
// byte read when a fault is found: line from 1, column the count of bytes read
// on that line (0 before its first byte).
class SettingsReader {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Starts from the defaults but empties the three required strings. Their presence is then
    // enforced in close(): through seen_ in the object form, and through the element count in the
    // array form.
    SettingsReader(std::string_view text, const char** furthest)
        : text_(text), furthest_(furthest) {
        settings_.webdav_url.clear();
        settings_.app_url.clear();
        settings_.device_name.clear();
    }

    bool null() { return scalar("null", Scalar::Null); }
    // Kept for assign, since scalar() receives only the kind.
    bool boolean(bool value) {
        bool_value_ = value;
        return scalar(value ? "boolean `true`" : "boolean `false`", Scalar::Bool);
    }
    bool number_integer(number_integer_t value) {
        return number(fmt::format("integer `{}`", value));
    }
    bool number_unsigned(number_unsigned_t value) {
        return number(fmt::format("integer `{}`", value));
    }
    bool number_float(number_float_t value, const string_t&) {
        return number(fmt::format("floating point `{}`", float_text(value)));
    }
    // Kept for assign or for the list being filled. The description quotes the string for use in
    // type errors.
    bool string(string_t& value) {
        string_value_ = value;
        return scalar("string " + text::quoted(value), Scalar::String);
    }
    // The SAX interface requires this handler; JSON text does not produce binary values.
    bool binary(binary_t&) { return fault_here("invalid type: byte array, expected a value"); }

    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        // Only keys of the record itself count. Keys inside a skipped value are ignored.
        if (skip_depth_ > 0 || depth_ != 1) {
            return true;
        }
        current_ = field_of(key);
        if (current_ != Field::Unknown) {
            auto index = static_cast<std::size_t>(current_);
            // A repeated known key fails at the position of that key. A repeated unknown key
            // passes.
            if (seen_[index]) {
                return fault_here(fmt::format("duplicate field `{}`", kKeys[index]));
            }
            seen_[index] = true;
        }
        return true;
    }

    // Called at the parser's first syntax fault, and every path returns false to stop it. An error
    // already stored by a callback is kept.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_) {
            return false;
        }
        std::string_view what = ex.what();
        // finished_ means the record has closed, so the parser is complaining about text after it.
        if (finished_) {
            // Something follows the value: point at its first byte.
            std::size_t at = value_end_;
            while (at < text_.size() && is_json_space(text_[at])) {
                ++at;
            }
            // at + 1 makes the column count the offending byte itself, in bytes read on its line.
            fault_at("trailing characters", at + 1);
            return false;
        }
        std::size_t consumed = consumed_bytes();
        if (consumed >= text_.size() && at_end_of(what)) {
            const char* inside = containers_.empty()  ? "a value"
                                 : containers_.back() ? "an object"
                                                      : "a list";
            if (what.find("invalid string") != std::string_view::npos ||
                what.find("missing closing quote") != std::string_view::npos) {
                inside = "a string";
            }
            fault_at(fmt::format("EOF while parsing {}", inside), text_.size());
            return false;
        }
        // Any other fault is placed at the furthest byte the parser has read.
        fault_at(syntax_text(what), consumed);
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    Settings take() { return std::move(settings_); }

  private:
    enum class Scalar { Null, Bool, Number, String };

    static bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Substrings of the parser's messages that mean the input ended inside a value.
    static bool at_end_of(std::string_view what) {
        return what.find("unexpected end of input") != std::string_view::npos ||
               what.find("<end of input>") != std::string_view::npos ||
               what.find("missing closing quote") != std::string_view::npos ||
               what.find("'[end of input]'") != std::string_view::npos;
    }

    // Matches the parser's message by substring, and the first match wins. Anything unrecognised
    // becomes "expected value".
    std::string syntax_text(std::string_view what) const {
        if (what.find("expected ':'") != std::string_view::npos) {
            return "expected `:`";
        }
        if (what.find("expected string literal") != std::string_view::npos) {
            return "key must be a string";
        }
        if (what.find("expected '}'") != std::string_view::npos) {
            return "expected `,` or `}`";
        }
        if (what.find("expected ']'") != std::string_view::npos) {
            return "expected `,` or `]`";
        }
        if (what.find("control character") != std::string_view::npos) {
            return "control character (\\u0000-\\u001F) found while parsing a string";
        }
        if (what.find("ill-formed UTF-8") != std::string_view::npos) {
            return "invalid unicode code point";
        }
        if (what.find("surrogate") != std::string_view::npos ||
            what.find("'\\u'") != std::string_view::npos) {
            return "invalid unicode code point";
        }
        if (what.find("after backslash") != std::string_view::npos) {
            return "invalid escape";
        }
        if (what.find("invalid number") != std::string_view::npos) {
            return "invalid number";
        }
        return "expected value";
    }

    // Bytes the parser has read so far, including any lookahead.
    std::size_t consumed_bytes() const {
        return static_cast<std::size_t>(*furthest_ - text_.data());
    }

    void fault_at(std::string text, std::size_t bytes) {
        bytes = std::min(bytes, text_.size());
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        error_ = fmt::format("{} at line {} column {}", text, line, bytes - line_start);
    }

    bool fault_here(std::string text) {
        fault_at(std::move(text), consumed_bytes());
        return false;
    }

    bool number(std::string description) {
        // The parser reads the byte after a number before it reports it.
        std::size_t consumed = consumed_bytes();
        // For "[1," the parser reads the ',' and consumed is 3. Since ',' is not a number byte,
        // the number ends at 2.
        if (consumed > 0 && !is_number_byte(text_[consumed - 1])) {
            number_end_ = consumed - 1;
        } else {
            number_end_ = consumed;
        }
        return scalar(std::move(description), Scalar::Number);
    }

    std::size_t end_of_scalar(Scalar kind) const {
        return kind == Scalar::Number ? number_end_ : consumed_bytes();
    }

    // Every scalar passes through here. Values inside a skipped container are ignored, and a bare
    // scalar as the whole text is a type error. List items must be strings, and a record field
    // takes the value only when its kind fits. A null for an optional field counts as a value but
    // assigns nothing.
    bool scalar(std::string description, Scalar kind) {
        if (skip_depth_ > 0) {
            return true;
        }
        std::size_t end = end_of_scalar(kind);
        // Checked before any type error, so an eleventh array value reports trailing characters
        // whatever its type.
        if (!element_fits()) {
            return false;
        }
        if (depth_ == 0) {
            fault_at(fmt::format("invalid type: {}, expected struct Settings", description), end);
            return false;
        }
        if (in_list_) {
            if (kind != Scalar::String) {
                fault_at(fmt::format("invalid type: {}, expected a string", description), end);
                return false;
            }
            list().push_back(string_value_);
            return true;
        }
        Field field = target();
        if (field == Field::Unknown || (kind == Scalar::Null && is_optional(field))) {
            value_done(end);
            return true;
        }
        // Notifications take a bool, list fields refuse every scalar including null, and all other
        // fields take a string. A null for a required field fails here.
        bool fits = field == Field::Notifications ? kind == Scalar::Bool
                    : is_list(field)              ? false
                                                  : kind == Scalar::String;
        if (!fits) {
            fault_at(fmt::format("invalid type: {}, expected {}", description, expectation(field)),
                     end);
            return false;
        }
        assign(field);
        value_done(end);
        return true;
    }

    // The field the next value at depth 1 belongs to; advances the array form.
    Field target() {
        // In the object form the last key names the field. In the array form the count of finished
        // values does, so element 6 is deviceName.
        if (object_form_) {
            return current_;
        }
        return static_cast<Field>(element_);
    }

    void assign(Field field) {
        switch (field) {
            case Field::WebdavUrl:
                settings_.webdav_url = string_value_;
                break;
            case Field::AppUrl:
                settings_.app_url = string_value_;
                break;
            case Field::Username:
                settings_.username = string_value_;
                break;
            case Field::Org:
                settings_.org = string_value_;
                break;
            case Field::SyncRoot:
                settings_.sync_root = std::filesystem::path(string_value_);
                break;
            case Field::SyncZone:
                settings_.sync_zone = string_value_;
                break;
            case Field::DeviceName:
                settings_.device_name = string_value_;
                break;
            case Field::Notifications:
                settings_.notifications = bool_value_;
                break;
            default:
                break;
        }
    }

    // Chooses the list being filled. It is meaningful only while in_list_ is set.
    std::vector<std::string>& list() {
        return list_field_ == Field::ForcedWritable ? settings_.forced_writable
                                                    : settings_.forced_readonly;
    }

    // Checked before each value of the array form: more than ten values is text
    // after the end of the record.
    bool element_fits() {
        // Example: after ten values, ", true" is reported as trailing characters, at the first
        // byte past the commas and spaces that follow the tenth value.
        if (!object_form_ && depth_ == 1 && !in_list_ && element_ >= 10) {
            std::size_t at = tenth_end_;
            while (at < text_.size() && (is_json_space(text_[at]) || text_[at] == ',')) {
                ++at;
            }
            fault_at("trailing characters", at + 1);
            return false;
        }
        return true;
    }

    bool open(bool object) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        const char* shape = object ? "map" : "sequence";
        // The first container fixes the form: an object means keyed fields, an array means
        // positional values.
        if (depth_ == 0) {
            object_form_ = object;
            ++depth_;
            containers_.push_back(object);
            return true;
        }
        if (in_list_) {
            return fault_here(fmt::format("invalid type: {}, expected a string", shape));
        }
        if (!element_fits()) {
            return false;
        }
        Field field = target();
        // A container under an unknown key is skipped as a whole. skip_depth_ counts its nesting,
        // so close() knows where it ends.
        if (field == Field::Unknown) {
            skip_depth_ = 1;
            return true;
        }
        // Only a list field may hold an array. Its items are collected until the matching close.
        if (!object && is_list(field)) {
            in_list_ = true;
            list_field_ = field;
            list().clear();
            ++depth_;
            containers_.push_back(false);
            return true;
        }
        return fault_here(fmt::format("invalid type: {}, expected {}", shape, expectation(field)));
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            if (skip_depth_ == 0) {
                // A skipped value still counts as one element of the array form.
                value_done(consumed_bytes());
            }
            return true;
        }
        --depth_;
        containers_.pop_back();
        if (in_list_) {
            in_list_ = false;
            value_done(consumed_bytes());
            return true;
        }
        // The record itself ends here.
        if (object_form_) {
            // Only these three keys must appear in the object form. The other fields keep their
            // defaults when absent.
            for (Field required : {Field::WebdavUrl, Field::AppUrl, Field::DeviceName}) {
                auto index = static_cast<std::size_t>(required);
                if (!seen_[index]) {
                    return fault_here(fmt::format("missing field `{}`", kKeys[index]));
                }
            }
        } else if (element_ < 7) {
            // The first missing value that may not be left out: the user name and
            // the sync root must be present (null allowed); org and zone need not.
            int missing = element_;
            // Example: with three values the message says length 4; with five or six values it
            // says 6.
            if (missing == 3 || missing == 5) {
                ++missing;
            }
            return fault_here(fmt::format(
                "invalid length {}, expected struct Settings with 10 elements", missing));
        }
        // value_end_ marks where any trailing text would start, for parse_error.
        finished_ = true;
        value_end_ = consumed_bytes();
        return true;
    }

    // After each complete value at depth 1, ending at byte `end`.
    void value_done(std::size_t end) {
        if (!object_form_) {
            ++element_;
            if (element_ == 10) {
                tenth_end_ = end;
            }
        }
    }

  private:
    std::string_view text_;
    // Shared with CountingIterator. It points just past the furthest byte the parser has read.
    const char** furthest_;
    Settings settings_ = Settings::defaults();
    // Which known keys the object form has met, indexed by Field.
    std::array<bool, 10> seen_{};
    // One entry per open container being read, innermost last. It names the container in
    // end-of-input messages.
    std::vector<bool> containers_;  // true: object
    bool object_form_ = true;
    bool finished_ = false;
    bool in_list_ = false;
    Field list_field_ = Field::Unknown;
    Field current_ = Field::Unknown;
    // depth_ counts containers being read. skip_depth_ counts the nesting inside a skipped value
    // and is kept apart from depth_.
    int depth_ = 0;
    int skip_depth_ = 0;
    // The number of values finished at depth 1 in the array form. It also selects the next field.
    int element_ = 0;
    std::size_t number_end_ = 0;
    // Where the tenth array value ended, used to place the trailing-characters error.
    std::size_t tenth_end_ = 0;
    std::size_t value_end_ = 0;
    std::string string_value_;
    bool bool_value_ = false;
    std::optional<std::string> error_;
};

}  // namespace

// The fallback message is used only when the parse fails without the reader storing an error.
Result<Settings> Settings::from_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        // The parser would skip a byte-order mark; the file format has none.
        return fail(AppError::other("expected value at line 1 column 1"));
    }
    const char* furthest = text.data();
    SettingsReader reader(text, &furthest);
    // Only `first` records progress into `furthest`. `last` serves as the end marker.
    CountingIterator first(text.data(), &furthest);
    CountingIterator last(text.data() + text.size(), nullptr);
    // The final true makes the parser require the end of input after the record. Text that follows
    // the record therefore reaches parse_error with finished_ set.
    bool ok = Json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
    if (!ok || reader.error()) {
        return fail(AppError::other(reader.error().value_or("expected value at line 1 column 0")));
    }
    return reader.take();
}

}  // namespace vantorel::config
