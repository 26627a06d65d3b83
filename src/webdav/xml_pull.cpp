/*
 * Turns XML text, fed in pieces, into one event at a time. next() skips a leading byte-order mark
 * once, returns trimmed character data itself and hands every '<' to markup(), which tells
 * comments, CDATA sections, DOCTYPE, processing instructions and tags apart. Events point into
 * buffer_, so feed() only drops the consumed front of the buffer and shifts pos_ and resume_ back
 * by that amount. resume_ records how far the search for a token's end already got, so delimited
 * tokens and character data split over several feeds are not searched again from their start.
 * Start and end tags are matched against a stack of open names kept in open_names_ and
 * open_starts_.
 */
#include "webdav/xml_pull.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vantorel::webdav {

namespace {

// Only the four XML white-space bytes count here; other control bytes and non-ASCII bytes stay
// part of the text.
bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trims only those bytes at both ends; a run made only of white space becomes empty, which next()
// then skips instead of returning.
std::string_view trim_xml_space(std::string_view text) {
    while (!text.empty() && is_xml_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_xml_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The bytes that matter while a tag is scanned for its end: most bytes of a tag are none of
// them, and a look-up in this table is all they cost.
constexpr auto kTagStop = [] {
    std::array<bool, 256> stop{};
    // Quotes are stop bytes too, because a '>' inside a quoted attribute value must not end the
    // tag.
    stop['>'] = stop['"'] = stop['\''] = true;
    return stop;
}();

}  // namespace

// Dropping the consumed front before appending keeps the buffer to the unread part, while
// consumed_ keeps absolute positions for messages. resume_ is clamped at zero: pos_ 10 with
// resume_ 4 (possible after the byte-order mark was skipped) gives resume_ 0, not a wrapped value.
void XmlPullReader::feed(std::string_view text) {
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        consumed_ += pos_;
        resume_ -= std::min(resume_, pos_);
        pos_ = 0;
    }
    buffer_.append(text);
}

// The position counts from the start of all input fed so far, not from the buffer, so it stays
// meaningful after feed() has dropped bytes.
std::string XmlPullReader::describe(std::string_view what) const {
    return fmt::format("{} (position {})", what, consumed_ + pos_);
}

std::expected<XmlPullReader::Event, std::string> XmlPullReader::next() {
    if (!started_) {
        // While the unread bytes are still a proper prefix of the mark, it cannot be known whether
        // a mark follows, so the reader waits; this includes an empty buffer, so next() before any
        // feed() returns NeedMore without setting started_. After finish(), or once a byte
        // differs, it decides at once.
        const std::size_t have = buffer_.size() - pos_;
        if (have < kBom.size() && !finished_ &&
            kBom.compare(0, have, std::string_view(buffer_).substr(pos_)) == 0) {
            return Event{Kind::NeedMore, {}};
        }
        started_ = true;
        if (std::string_view(buffer_).substr(pos_).starts_with(kBom)) {
            pos_ += kBom.size();
        }
    }
    // The loop only goes round again when character data trimmed to nothing, moving on to the
    // markup after it.
    while (true) {
        if (pos_ >= buffer_.size()) {
            return Event{finished_ ? Kind::Eof : Kind::NeedMore, {}};
        }
        if (buffer_[pos_] == '<') {
            return markup();
        }
        // Character data runs to the next '<' (or the end of the input).
        std::size_t end = buffer_.find('<', std::max(resume_, pos_));
        // The search began at resume_, skipping bytes that an earlier NeedMore already found free
        // of '<'. Text is only returned whole: with no '<' yet it is held back until more input
        // arrives, or until finish(), when the rest of the buffer is the text.
        if (end == std::string::npos) {
            if (!finished_) {
                resume_ = buffer_.size();
                return Event{Kind::NeedMore, {}};
            }
            end = buffer_.size();
        }
        const std::string_view text =
            trim_xml_space(std::string_view(buffer_).substr(pos_, end - pos_));
        pos_ = end;
        resume_ = end;
        if (!text.empty()) {
            return Event{Kind::Text, text};
        }
    }
}

std::expected<XmlPullReader::Event, std::string> XmlPullReader::markup() {
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    // Looks for `close` after the opening of `open_length` bytes; resumes where it left off
    // when earlier input ended inside the token.
    auto need_more_or_cut = [&](std::string_view what) -> std::expected<Event, std::string> {
        if (finished_) {
            return std::unexpected(
                describe(fmt::format("{} cut off by the end of the text", what)));
        }
        return Event{Kind::NeedMore, {}};
    };
    auto delimited = [&](std::size_t open_length, std::string_view close, Kind kind,
                         std::string_view what) -> std::expected<Event, std::string> {
        // The search for the closing text resumes where an earlier NeedMore left it, but never
        // before the content starts.
        std::size_t from = std::max(pos_ + open_length, resume_);
        if (from > buffer_.size()) {
            from = buffer_.size();
        }
        const std::size_t at = buffer_.find(close, from);
        if (at == std::string::npos) {
            // keep the last bytes: they may be the start of the closing text
            const std::size_t keep = close.size() - 1;
            // For example pos_ 0, open_length 4 and a 10-byte buffer searched for "-->" give
            // resume_ max(4, 8) = 8, so a buffer ending in "--" still matches once the '>'
            // arrives.
            resume_ = buffer_.size() > keep ? std::max(pos_ + open_length, buffer_.size() - keep)
                                            : pos_ + open_length;
            return need_more_or_cut(what);
        }
        // The value excludes both the opening and the closing text; pos_ moves past the closing
        // text.
        Event event{kind,
                    std::string_view(buffer_).substr(pos_ + open_length, at - pos_ - open_length)};
        pos_ = at + close.size();
        resume_ = pos_;
        return event;
    };

    // A lone '<' cannot be classified yet.
    if (rest.size() < 2) {
        return need_more_or_cut("tag");
    }
    if (rest[1] == '!') {
        constexpr std::string_view kComment = "<!--";
        constexpr std::string_view kCData = "<![CDATA[";
        constexpr std::string_view kDocType = "<!DOCTYPE";
        auto prefix_of = [&](std::string_view opening) {
            // True only when the rest is shorter than the opening and could still grow into it,
            // for example "<!-" for a comment.
            return rest.size() < opening.size() && opening.starts_with(rest);
        };
        if (rest.starts_with(kComment)) {
            return delimited(kComment.size(), "-->", Kind::Comment, "comment");
        }
        if (rest.starts_with(kCData)) {
            return delimited(kCData.size(), "]]>", Kind::CData, "CDATA section");
        }
        if (rest.size() >= kDocType.size() && rest.substr(0, kDocType.size()) == kDocType) {
            // An internal subset in brackets may hold '>' of its own; so may quoted text.
            int depth = 0;
            char quote = 0;
            // Brackets only count outside quotes, and a stray ']' never takes the depth below
            // zero; the scan starts again from the keyword on each call.
            for (std::size_t i = kDocType.size(); i < rest.size(); ++i) {
                const char c = rest[i];
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    depth = depth > 0 ? depth - 1 : 0;
                } else if (c == '>' && depth == 0) {
                    Event event{Kind::DocType,
                                trim_xml_space(rest.substr(kDocType.size(), i - kDocType.size()))};
                    // i is relative to the token start, so pos_ moves just past the closing '>'.
                    pos_ += i + 1;
                    resume_ = pos_;
                    return event;
                }
            }
            return need_more_or_cut("DOCTYPE");
        }
        // Only an incomplete opening that could still become one of the three waits for more
        // input; anything else after "<!" fails at once.
        if (prefix_of(kComment) || prefix_of(kCData) || prefix_of(kDocType)) {
            return need_more_or_cut("markup");
        }
        return std::unexpected(describe("unknown markup starting with \"<!\""));
    }
    if (rest[1] == '?') {
        // The XML declaration takes this path too and comes out as an Instruction.
        return delimited(2, "?>", Kind::Instruction, "processing instruction");
    }

    // A tag: it ends at the first '>' outside quoted attribute values.
    char quote = 0;
    std::size_t close = std::string_view::npos;
    // Scanning starts after the '<'; quote holds the opening quote byte and only the same byte
    // closes it, so a single quote inside a double-quoted value is plain text.
    for (std::size_t i = 1; i < rest.size(); ++i) {
        const char c = rest[i];
        if (!kTagStop[static_cast<unsigned char>(c)]) {
            continue;
        }
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '>') {
            close = i;
            break;
        } else {
            quote = c;
        }
    }
    if (close == std::string_view::npos) {
        return need_more_or_cut("tag");
    }
    std::string_view inside = rest.substr(1, close - 1);
    // Taken before pos_ moves, so error messages name where the tag began.
    const std::size_t tag_start = consumed_ + pos_;
    pos_ += close + 1;
    resume_ = pos_;

    // Only trailing white space is trimmed from an end tag's name, and the name must equal the
    // innermost open name byte for byte, prefix included.
    if (!inside.empty() && inside.front() == '/') {
        std::string_view name = inside.substr(1);
        while (!name.empty() && is_xml_space(name.back())) {
            name.remove_suffix(1);
        }
        if (open_starts_.empty()) {
            return std::unexpected(fmt::format(
                "end tag </{}> without an open element (position {})", name, tag_start));
        }
        if (innermost() != name) {
            return std::unexpected(fmt::format("end tag </{}> does not match <{}> (position {})",
                                               name, innermost(), tag_start));
        }
        // open_names_ holds the open names concatenated with no separator, with open_starts_
        // giving each one's offset. After <a:x> then <b>, open_names_ is "a:xb" and open_starts_
        // is {0, 3}; </b> cuts it back to "a:x".
        open_names_.resize(open_starts_.back());
        open_starts_.pop_back();
        // The name now lives in the buffer only, which stays valid until the next feed.
        return Event{Kind::End, name};
    }
    // An element closed by a trailing '/' gives an Empty event and never enters the open-element
    // stack, so no End follows it.
    const bool empty = !inside.empty() && inside.back() == '/';
    if (empty) {
        inside.remove_suffix(1);
    }
    // The name runs to the first white space or '/'; whatever follows, attributes included, is not
    // read.
    std::size_t name_end = 0;
    while (name_end < inside.size() && !is_xml_space(inside[name_end]) && inside[name_end] != '/') {
        ++name_end;
    }
    const std::string_view name = inside.substr(0, name_end);
    if (empty) {
        return Event{Kind::Empty, name};
    }
    // The offset is pushed before the name is appended, so it marks where this name begins.
    open_starts_.push_back(open_names_.size());
    open_names_.append(name);
    return Event{Kind::Start, name};
}

}  // namespace vantorel::webdav
