#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::webdav {

// The charset parameter of a Content-Type value; "utf-8" when there is no header, when it
// holds anything but visible ASCII and tabs, when it is no media type, or when it names none.
std::string charset_of_content_type(std::optional<std::string_view> content_type);

// The bytes read as UTF-8, every malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same in place: a text already well-formed, as nearly every one is, is left untouched.
void repair_utf8(std::string& text);

// Turns a body in some character encoding into UTF-8, piece by piece, the way browsers do:
// the charset is an encoding label (unknown labels mean UTF-8), a byte-order mark at the very
// start overrides it, malformed input becomes U+FFFD. Decoding never fails.
class TextDecoder {
  public:
    explicit TextDecoder(std::string_view label);
    ~TextDecoder();
    TextDecoder(TextDecoder&&) noexcept;
    TextDecoder& operator=(TextDecoder&&) noexcept;

    // The canonical name of the encoding the label designates ("windows-1252", "UTF-8").
    std::string_view encoding() const;

    // Appends to `out` the text of `bytes`; a sequence cut at the end waits for the next call.
    void feed(std::string_view bytes, std::string& out);
    // The end of the input: a sequence still incomplete becomes U+FFFD.
    void finish(std::string& out);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A whole body decoded at once.
std::string decode_text(std::string_view bytes, std::string_view label);

// The canonical encoding name of a label, none when the label is unknown.
std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace vantorel::webdav
