/*
 * Reads a WebDAV multistatus answer into RemoteEntry values, either whole through
 * parse_multistatus or in pieces through MultistatusReader. Text pieces go to an XmlPullReader,
 * and drain() handles every event it can yield. Elements are matched by local name, so any
 * namespace prefix is accepted. A response start opens a PartialEntry, and field starts choose
 * where the next text goes. A response end either turns the entry into a RemoteEntry through
 * finish_entry or reports it through on_unmapped. ListingLimits are checked as events arrive, and
 * the first failure is stored so that every later feed or finish repeats it.
 */
#include "webdav/propfind.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "text/text.hpp"
#include "webdav/charset.hpp"
#include "webdav/http_date.hpp"
#include "webdav/xml_pull.hpp"

namespace vantorel::webdav {

// Asks for the properties whose elements start() selects for each response.
const std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:displayname/>\n"
    "    <D:resourcetype/>\n"
    "    <D:getcontentlength/>\n"
    "    <D:getlastmodified/>\n"
    "    <D:getetag/>\n"
    "  </D:prop>\n"
    "</D:propfind>";

namespace {

// Strips a namespace prefix: "D:href" and "href" both give "href". The namespace itself is not
// checked.
std::string_view local_name(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The character a reference stands for, when `name` (the text between "&" and ";") is one
// of the predefined entities or a character reference to a character.
std::optional<std::uint32_t> referenced(std::string_view name) {
    if (name == "lt") {
        return '<';
    }
    if (name == "gt") {
        return '>';
    }
    if (name == "amp") {
        return '&';
    }
    if (name == "apos") {
        return '\'';
    }
    if (name == "quot") {
        return '"';
    }
    // Anything else must be a numeric reference, such as "#38" (decimal) or "#x26" (hexadecimal);
    // only a lowercase x selects hex.
    if (!name.starts_with('#')) {
        return std::nullopt;
    }
    std::string_view number = name.substr(1);
    int base = 10;
    if (number.starts_with('x')) {
        base = 16;
        number.remove_prefix(1);
    }
    std::uint32_t code = 0;
    // Parses the digits in the chosen base. A value past the uint32 range gives an error code, and
    // trailing text such as "#38x" leaves end short of the end; both are refused.
    const auto [end, ec] =
        std::from_chars(number.data(), number.data() + number.size(), code, base);
    // from_chars accepts no sign for unsigned types, so "+" and "-" are refused here
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    // Refuses zero, the surrogate range and values past #x10FFFF, so only Unicode scalar values
    // other than zero reach append_utf8.
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return std::nullopt;
    }
    return code;
}

// Replaces the predefined entities and character references of a field's text. An "&" that
// starts none is the character itself: servers that leave it unescaped in names are common,
// and refusing their listings would stop every pass.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Text up to each '&' is copied unchanged; the code then decides whether the '&' starts a
        // reference.
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        // A reference runs only to the first ';' with no other '&' before it. In "a & b &lt;" the
        // first '&' stays as it is and "&lt;" gives "<". In "R&D;x" the unknown name "D" also
        // keeps its '&'.
        const std::size_t semi = text.find(';', amp + 1);
        const std::size_t next_amp = text.find('&', amp + 1);
        std::optional<std::uint32_t> code;
        if (semi != std::string_view::npos &&
            (next_amp == std::string_view::npos || semi < next_amp)) {
            code = referenced(text.substr(amp + 1, semi - amp - 1));
        }
        // An unknown or unterminated reference emits '&' and resumes right after it, so the text
        // that follows is copied as plain characters.
        if (!code) {
            out.push_back('&');
            i = amp + 1;
            continue;
        }
        // Resumes after the ';', so "&amp;lt;" gives "&lt;" and is not unescaped twice.
        text::append_utf8(out, *code);
        i = semi + 1;
    }
    return out;
}

// Reads getcontentlength: trimmed, one optional '+', then decimal digits only. "12 345" and "-1"
// give none.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    text = trim_unicode_space(text);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    // Digits alone can still overflow: past 2^64-1, from_chars reports out of range and the size
    // is none.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Finds "%2F" or "%2f". The i + 2 < size bound keeps the three-byte window inside the text.
bool encodes_a_slash(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '%' && text[i + 1] == '2' && (text[i + 2] == 'F' || text[i + 2] == 'f')) {
            return true;
        }
    }
    return false;
}

// The path part of an href: from the first "/" after "://", or the whole href.
std::string_view href_path(std::string_view href) {
    if (const std::size_t scheme = href.find("://"); scheme != std::string_view::npos) {
        const std::size_t slash = href.find('/', scheme + 3);
        return slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    return href;
}

enum class Field { None, Href, DisplayName, Size, LastModified, Etag };

}  // namespace

// "/a/b//" gives "/a/b"; "/" and "///" give "/".
std::string normalize_remote_path(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path.empty() ? std::string("/") : std::string(path);
}

std::optional<RemoteEntry> finish_entry(PartialEntry entry) {
    if (!entry.href) {
        return std::nullopt;
    }
    RemoteEntry result;
    // The path comes from the percent-decoded href path, so "/dav/My%20Docs/" becomes "/dav/My
    // Docs/" before the trailing slash is dropped.
    result.path = text::percent_decode(href_path(*entry.href));
    repair_utf8(result.path);
    while (!result.path.empty() && result.path.back() == '/') {
        result.path.pop_back();
    }
    // A non-empty display name wins. Otherwise the last path segment names the entry: "/dav/docs/"
    // gives path "/dav/docs" and name "docs".
    if (entry.display_name && !entry.display_name->empty()) {
        result.name = std::move(*entry.display_name);
    } else {
        const std::string_view trimmed = result.path;
        const std::size_t last = trimmed.rfind('/');
        result.name =
            std::string(last == std::string_view::npos ? trimmed : trimmed.substr(last + 1));
    }
    // The root becomes "/" again only after the name is taken, so a root without a display name
    // gets an empty name.
    if (result.path.empty()) {
        result.path.push_back('/');
    }
    result.is_dir = entry.is_dir;
    // A collection never carries a size, even when the server sent getcontentlength for it.
    result.size = entry.is_dir ? std::nullopt : entry.size;
    result.last_modified = entry.last_modified;
    result.etag = std::move(entry.etag);
    return result;
}

// The parsing state behind MultistatusReader, held through a pointer so the reader can be moved.
struct MultistatusReader::State {
    explicit State(const ReadOptions& given) : options(given) {}

    ReadOptions options;
    XmlPullReader xml;
    std::vector<RemoteEntry> entries;
    // The response being read. It is empty outside any response element, and text is ignored then.
    std::optional<PartialEntry> open;
    // Which field the next text event fills. It is reset at the end of any element other than
    // response and resourcetype.
    Field selected = Field::None;
    // True between the start and end of resourcetype, so that only a collection inside it marks a
    // folder.
    bool in_resourcetype = false;
    // Count of open elements; self-closing tags do not change it.
    std::size_t depth = 0;
    // Set once depth returns to 0, when the root element has ended.
    bool root_closed = false;
    // The first error message. Once set, feed and finish refuse with it.
    std::optional<std::string> failure;

    // Reports a response left out of the entries; the display name goes along only when it is
    // non-empty.
    void unmapped(std::string_view href, const PartialEntry& entry) const {
        if (options.on_unmapped) {
            Unmapped told{.href = href, .display_name = std::nullopt, .is_dir = entry.is_dir};
            if (entry.display_name && !entry.display_name->empty()) {
                told.display_name = *entry.display_name;
            }
            options.on_unmapped(told);
        }
    }

    // Storing the reason before returning is what makes a failure final.
    Status failed(std::string why) {
        failure = std::move(why);
        return fail(AppError::protocol(*failure));
    }

    // Handles every event available so far.
    Status drain() {
        // Pulls events until the parser needs more input or the input ends. Any parser error
        // becomes the stored failure.
        while (true) {
            auto event = xml.next();
            if (!event) {
                return failed(std::move(event.error()));
            }
            using Kind = XmlPullReader::Kind;
            switch (event->kind) {
                case Kind::NeedMore:
                    // Bounds the unfinished markup held while waiting for input, so one huge tag
                    // or text run cannot grow memory without limit.
                    if (xml.pending() > options.limits.markup_bytes) {
                        return failed(fmt::format("balisage trop long : plus de {} octets",
                                                  options.limits.markup_bytes));
                    }
                    return {};
                case Kind::Eof:
                    return {};
                case Kind::Start:
                    // depth is raised before the check, so exactly limits.depth nested elements
                    // are allowed.
                    if (++depth > options.limits.depth) {
                        return failed(fmt::format("imbrication trop profonde : plus de {} niveaux",
                                                  options.limits.depth));
                    }
                    start(local_name(event->value));
                    break;
                // A self-closing element adds no depth and opens nothing. Only <collection/>
                // matters; a self-closing response, href or property is skipped.
                case Kind::Empty:
                    if (local_name(event->value) == "collection") {
                        collection();
                    }
                    break;
                case Kind::End:
                    // depth rises on every Start, so an End that brings it to 0 closes the root.
                    if (--depth == 0) {
                        root_closed = true;
                    }
                    if (auto ended = end(local_name(event->value)); !ended) {
                        return failed(std::move(ended.error()));
                    }
                    break;
                case Kind::Text:
                    if (auto filled = text(event->value); !filled) {
                        return failed(std::move(filled.error()));
                    }
                    break;
                case Kind::CData:
                case Kind::Comment:
                case Kind::Instruction:
                case Kind::DocType:
                    break;
            }
        }
    }

    // Unknown names change nothing. A field start only chooses where text goes and fills nothing
    // yet.
    void start(std::string_view name) {
        if (name == "response") {
            // A new response replaces any unfinished one without reporting it.
            open = PartialEntry{};
        } else if (name == "href") {
            selected = Field::Href;
        } else if (name == "displayname") {
            selected = Field::DisplayName;
        } else if (name == "getcontentlength") {
            selected = Field::Size;
        } else if (name == "getlastmodified") {
            selected = Field::LastModified;
        } else if (name == "getetag") {
            selected = Field::Etag;
        } else if (name == "resourcetype") {
            in_resourcetype = true;
        } else if (name == "collection") {
            collection();
        }
    }

    // Marks the open entry as a folder only inside resourcetype; a collection element anywhere
    // else is ignored.
    void collection() {
        if (in_resourcetype && open) {
            open->is_dir = true;
        }
    }

    std::expected<void, std::string> end(std::string_view name) {
        if (name == "response") {
            if (open) {
                // A missing or empty href names nothing, so the response is reported with an empty
                // href.
                if (!open->href || open->href->empty()) {
                    unmapped("", *open);
                } else if (encodes_a_slash(href_path(*open->href))) {
                    unmapped(normalize_remote_path(utf8_lossy(text::percent_decode(
                                 href_path(*open->href), text::EncodedSlash::Keep))),
                             *open);
                } else if (auto entry = finish_entry(std::move(*open))) {
                    entries.push_back(std::move(*entry));
                }
                open.reset();
                // Checked after each response, so at most limits.entries entries are kept; one
                // more fails the whole read.
                if (entries.size() > options.limits.entries) {
                    return std::unexpected(fmt::format("liste trop longue : plus de {} entrées",
                                                       options.limits.entries));
                }
            }
        } else if (name == "resourcetype") {
            in_resourcetype = false;
        } else {
            // Any other end, including an unrelated inner element, stops later text from filling
            // the selected field.
            selected = Field::None;
        }
        return {};
    }

    std::expected<void, std::string> text(std::string_view raw) {
        // Text outside a selected field or outside a response is skipped before any limit or
        // unescaping.
        if (selected == Field::None || !open) {
            return {};
        }
        // The limit applies to the raw text, before unescaping.
        if (raw.size() > options.limits.field_bytes) {
            return std::unexpected(
                fmt::format("texte trop long : plus de {} octets", options.limits.field_bytes));
        }
        // Most fields hold no reference at all: they are read where they lie.
        std::string unescaped;
        std::string_view value = raw;
        if (raw.find('&') != std::string_view::npos) {
            unescaped = unescape(raw);
            value = unescaped;
        }
        switch (selected) {
            case Field::Href:
                open->href = std::string(value);
                break;
            case Field::DisplayName:
                open->display_name = std::string(value);
                break;
            // An unreadable size or date is stored as none; it does not fail the listing.
            case Field::Size:
                open->size = parse_size(value);
                break;
            case Field::LastModified:
                open->last_modified = parse_modification_time(value);
                break;
            case Field::Etag:
                open->etag = std::string(value);
                break;
            case Field::None:
                break;
        }
        return {};
    }
};

MultistatusReader::MultistatusReader(const ReadOptions& options)
    : state_(std::make_unique<State>(options)) {}
// Defined here, where State is a complete type, as destroying a unique_ptr<State> requires.
MultistatusReader::~MultistatusReader() = default;
MultistatusReader::MultistatusReader(MultistatusReader&&) noexcept = default;
MultistatusReader& MultistatusReader::operator=(MultistatusReader&&) noexcept = default;

Status MultistatusReader::feed(std::string_view text) {
    // A stored failure is returned again without feeding the parser.
    if (state_->failure) {
        return fail(AppError::protocol(*state_->failure));
    }
    // A piece may end inside a tag; drain() then stops at NeedMore until the next piece.
    state_->xml.feed(text);
    return state_->drain();
}

Result<std::vector<RemoteEntry>> MultistatusReader::finish() {
    if (state_->failure) {
        return fail(AppError::protocol(*state_->failure));
    }
    // Marks the end of input, so the drain below handles the remaining events.
    state_->xml.finish();
    if (auto drained = state_->drain(); !drained) {
        return fail(std::move(drained.error()));
    }
    // Only when asked: a lax read returns what it found even if the root never closed.
    if (state_->options.require_complete && !state_->root_closed) {
        // failed() also stores the message, so a later finish repeats this error.
        return fail(state_->failed("réponse coupée : l'élément racine n'est jamais fermé").error());
    }
    return std::move(state_->entries);
}

// One feed of the whole text, then finish, so the same limits apply as for a read fed in pieces.
Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text,
                                                   const ReadOptions& options) {
    MultistatusReader reader(options);
    if (auto fed = reader.feed(text); !fed) {
        return fail(std::move(fed.error()));
    }
    return reader.finish();
}

}  // namespace vantorel::webdav
