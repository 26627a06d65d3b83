/*
 * Makes and reads back the names of conflict copies. A device name is turned into a label fit for
 * file names, and a local time is stamped to the minute. The copy name sets that suffix before the
 * extension. The reverse parse accepts a base only when rebuilding its copy name gives exactly the
 * input.
 */
#include "sync/conflict.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace vantorel::sync {
namespace {

// Decodes the code point that starts at `i`, or none for an invalid sequence.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    // The lead byte sets the length, so 0xE2 starts three bytes; a continuation byte, or a
    // sequence cut short by the end, reads as one byte of U+FFFD.
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t cp = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    }
    len = n;
    return cp;
}

bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Start of the last code point that ends at `end`.
std::size_t last_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    // Steps back over at most three continuation bytes, the most a four-byte code point has.
    while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80 && end - i < 4) {
        --i;
    }
    return i;
}

}  // namespace

std::string device_label(std::string_view device_name) {
    std::string label(device_name);
    // Works byte by byte: these are all ASCII, and every byte of a multi-byte UTF-8 sequence is
    // 0x80 or above, so none is touched.
    for (char& c : label) {
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                c = '-';
                break;
            default:
                break;
        }
    }
    std::string_view view = label;
    while (!view.empty()) {
        std::size_t len = 0;
        if (!is_unicode_space(decode_at(view, 0, len))) {
            break;
        }
        view.remove_prefix(len);
    }
    while (!view.empty()) {
        const std::size_t start = last_start(view, view.size());
        std::size_t len = 0;
        // A code point that does not end exactly at the end stops the trimming; a cut sequence
        // decodes as a single byte.
        if (!is_unicode_space(decode_at(view, start, len)) || start + len != view.size()) {
            break;
        }
        view.remove_suffix(view.size() - start);
    }
    return view.empty() ? std::string("poste") : std::string(view);
}

std::string conflict_time(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) {
        // The failure text has the same shape as a normal stamp, so conflict_copy_base still
        // recognises a copy made with it.
        return "0000-00-00 00h00";
    }
    std::array<char, 64> buffer{};
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %Hh%M", &local);
    return std::string(buffer.data(), n);
}

std::string conflict_copy_name(std::string_view name, std::string_view label, std::string_view time,
                               unsigned number) {
    // Numbers 0 and 1 add no counter; conflict_copy_name("notes.txt", "pc", "T", 2) gives "notes
    // (conflit pc T) 2.txt".
    const std::string counter = number > 1 ? fmt::format(" {}", number) : std::string();
    const auto dot = name.rfind('.');
    // A leading dot does not start an extension: ".bashrc" gets the suffix at its end.
    if (dot != std::string_view::npos && dot > 0) {
        return fmt::format("{} (conflit {} {}){}{}", name.substr(0, dot), label, time, counter,
                           name.substr(dot));
    }
    return fmt::format("{} (conflit {} {}){}", name, label, time, counter);
}

std::optional<std::string> conflict_copy_base(std::string_view name, std::string_view label) {
    const std::string marker = fmt::format(" (conflit {} ", label);
    constexpr std::string_view kTimeForm = "0000-00-00 00h00";
    // The suffix sits before the original's extension, or at the end of a name
    // without one; the label itself may hold a dot, so every place is tried
    // and only a base that gives this very name back is taken.
    for (auto at = name.find(marker); at != std::string_view::npos;
         at = name.find(marker, at + 1)) {
        const std::string_view time = name.substr(at + marker.size(), kTimeForm.size());
        if (time.size() != kTimeForm.size() || name.size() <= at + marker.size() + time.size()) {
            continue;
        }
        bool shaped = true;
        for (std::size_t i = 0; i < kTimeForm.size(); ++i) {
            const bool digit = time[i] >= '0' && time[i] <= '9';
            // A 0 in the form stands for any digit; every other character of the form must match
            // as it is.
            shaped = shaped && (kTimeForm[i] == '0' ? digit : time[i] == kTimeForm[i]);
        }
        std::string_view rest = name.substr(at + marker.size() + time.size());
        if (!shaped || rest.front() != ')') {
            continue;
        }
        rest.remove_prefix(1);
        unsigned number = 1;
        // A counter is a space and digits after the ")"; the loop stops at index 10, so at most
        // nine digits are read, which fits an unsigned.
        if (rest.size() > 1 && rest.front() == ' ' && rest[1] >= '0' && rest[1] <= '9') {
            std::size_t digits = 1;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' &&
                   digits < 10) {
                ++digits;
            }
            number = static_cast<unsigned>(std::stoul(std::string(rest.substr(1, digits - 1))));
            rest.remove_prefix(digits);
        }
        std::string base = std::string(name.substr(0, at)) + std::string(rest);
        // The rebuild rejects forms the builder never writes, such as an explicit " 1" or " 0".
        // "notes (conflit pc T) 2.txt" yields "notes.txt", which rebuilds to the same name.
        if (number >= 1 && conflict_copy_name(base, label, time, number) == name) {
            return base;
        }
    }
    return std::nullopt;
}

}  // namespace vantorel::sync
