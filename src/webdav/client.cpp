/*
 * Implements the WebDAV client operations, each as one request built by `request`, handed to
 * `send` and read back through the returned `Response`. `url` percent-encodes the path and
 * `request` checks the result with curl's URL parser, then adds Basic credentials. A download
 * opens its file only after the GET has answered, writes every body chunk into it and, when asked,
 * flushes it. An upload is a `BodySource` whose read and rewind callbacks share one descriptor and
 * one sent-byte count. A listing decodes its body piece by piece into a `MultistatusReader`, under
 * a byte limit, while keeping the opening bytes for a single Debug line.
 */
#include "webdav/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "localfs/localfs.hpp"
#include "log/log.hpp"
#include "text/text.hpp"
#include "webdav/charset.hpp"
#include "webdav/transfer.hpp"

namespace vantorel::webdav {

namespace {

// A download starts writing its file back to disk every this many bytes, so that the flush
// at the end has little left to do.
constexpr std::uint64_t kWriteBackRange = 8 * 1024 * 1024;
// Bytes of a PROPFIND answer shown in its Debug line; `take` gathers a few bytes more, so that
// `propfind_log_excerpt` can tell the text ran past this length.
constexpr std::size_t kLogExcerpt = 1400;

// Control bytes, DEL and every non-ASCII byte are encoded, and so are the listed ASCII characters;
// '/' is kept by the caller, and letters, digits and marks such as '&', '=' or '!' stay as they
// are. For example "é" in UTF-8 is the two bytes C3 A9, both at or above 0x7F, so it becomes
// "%C3%A9".
bool encoded_in_segment(unsigned char b) {
    if (b <= 0x1F || b >= 0x7F) {
        return true;
    }
    switch (b) {
        case ' ':
        case '"':
        case '#':
        case '%':
        case '<':
        case '>':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

// The system's message for an errno value, used in the French error texts below.
std::string system_error_text(int code) {
    return std::error_code(code, std::system_category()).message();
}

// Native path bytes need not be UTF-8; `utf8_lossy` makes them fit an error text.
std::string display(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

constexpr std::string_view kNotARegularFile = "n'est pas un fichier ordinaire";

// These deleters let `unique_ptr` release the curl handle and curl's strings on every return path
// of `request`.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

std::string_view propfind_log_excerpt(std::string_view text) {
    if (text.size() <= kLogExcerpt) {
        return text;
    }
    std::size_t cut = kLogExcerpt;
    // Walks back over UTF-8 continuation bytes (10xxxxxx), so the cut lands on the first byte of
    // the split character, which `substr` then leaves out. For example, if byte 1400 continues a
    // two-byte character, the cut moves to 1399 and the excerpt holds 1399 bytes. Indexing at 1400
    // is in range because the text is longer.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

std::string folder_path(std::string_view path) {
    std::string out(path);
    // An empty path gets no leading character, so it becomes "/", as does "/" itself.
    if (!out.ends_with('/')) {
        out.push_back('/');
    }
    return out;
}

// ---- WebDavClient -------------------------------------------------------------------------

std::string WebDavClient::url(std::string_view path) const {
    std::string joined;
    joined.reserve(path.size() + 16);
    // Every byte but '/' goes through `encoded_in_segment`, so "/a b/c" becomes base + "/a%20b/c".
    // A '%' is encoded too: a path that is already encoded, "%20", becomes "%2520".
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (c != '/' && encoded_in_segment(b)) {
            joined += fmt::format("%{:02X}", b);
        } else {
            joined.push_back(c);
        }
    }
    // The base URL has no trailing "/" (see `create`), so exactly one slash joins it to the path.
    if (joined.starts_with('/')) {
        return base_url_ + joined;
    }
    return base_url_ + "/" + joined;
}

PendingRequest WebDavClient::request(Method method, std::string_view path) const {
    PendingRequest pending;
    pending.method_ = method;
    const std::string text = url(path);
    // `CURLU_PATH_AS_IS` keeps the path exactly as built, with no "." or ".." segments resolved. A
    // null handle from `curl_url()` counts as out of memory, so it falls into the invalid branch
    // below.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    CURLUcode rc = parsed
                       ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS)
                       : CURLUE_OUT_OF_MEMORY;
    char* scheme_text = nullptr;
    if (rc == CURLUE_OK) {
        rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0);
    }
    // Each string curl hands back is owned at once, so it is freed whatever step fails afterwards.
    std::unique_ptr<char, CurlStringDeleter> scheme(scheme_text);
    char* full_text = nullptr;
    if (rc == CURLUE_OK) {
        rc = curl_url_get(parsed.get(), CURLUPART_URL, &full_text, 0);
    }
    std::unique_ptr<char, CurlStringDeleter> full(full_text);
    // A request that cannot be built is still returned with `invalid_` set; the error text waits
    // for `send` instead of failing here.
    if (rc != CURLUE_OK) {
        pending.url_ = text;
        pending.invalid_ = fmt::format("builder error: {}", curl_url_strerror(rc));
    } else if (std::string_view s = scheme.get(); s != "http" && s != "https") {
        pending.url_ = full.get();
        pending.invalid_ = fmt::format("builder error: URL scheme is not allowed ({})", s);
    } else {
        pending.url_ = full.get();
    }
    // Added in every branch: base64 of "username:token".
    pending.header("Authorization", "Basic " + text::base64(username_ + ":" + token_));
    return pending;
}

Result<Response> WebDavClient::get(std::string_view path) const {
    return send(request(Method::Get, path));
}

Result<std::uint64_t> WebDavClient::download_to(std::string_view path,
                                                const std::filesystem::path& destination,
                                                const DownloadProgress& progress,
                                                Durability durability) const {
    // Called by `download_into` only after the GET has succeeded, so a failed request never
    // creates, truncates or replaces the destination. It captures by reference, which holds
    // because it runs before `download_to` returns.
    const DestinationOpener open_destination = [&]() -> Result<localfs::UniqueFd> {
        if (const auto parent = destination.parent_path(); !parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) {
                return fail(AppError::other(
                    fmt::format("création de {} : {}", display(parent), ec.message())));
            }
        }
        // A link would send the bytes elsewhere and a pipe would hold the
        // request until someone reads it: only a regular file is written.
        localfs::UniqueFd file(
            ::open(destination.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!file.valid()) {
            return fail(AppError::other(fmt::format("écriture de {} : {}", display(destination),
                                                    system_error_text(errno))));
        }
        // `open` can succeed on a FIFO, a device or a directory; the `fstat` check turns all of
        // these away with the same text.
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return fail(AppError::other(
                fmt::format("écriture de {} : {}", display(destination), kNotARegularFile)));
        }
        return file;
    };
    return download_into(path, open_destination, destination, progress, durability);
}

Result<std::uint64_t> WebDavClient::download_into(std::string_view path,
                                                  const DestinationOpener& open_destination,
                                                  const std::filesystem::path& shown_as,
                                                  const DownloadProgress& progress,
                                                  Durability durability,
                                                  std::optional<std::uint64_t> listed) const {
    auto response = get(path);
    if (!response) {
        return fail(std::move(response.error()));
    }
    // Read before the body is consumed; it has a value only when the answer states the length
    // exactly.
    const std::optional<std::uint64_t> total = response->content_length();
    auto opened = open_destination();
    if (!opened) {
        return fail(std::move(opened.error()));
    }
    localfs::UniqueFd file = std::move(*opened);
    // Reads errno at the moment of the failure, so it must be called before anything else can
    // change errno.
    auto write_error = [&](int code) {
        return AppError::other(
            fmt::format("écriture de {} : {}", display(shown_as), system_error_text(code)));
    };
    std::uint64_t written = 0;
    std::uint64_t flushed = 0;  // handed to write-back, from the start of the file
    while (true) {
        auto chunk = response->next_chunk();
        if (!chunk) {
            return fail(std::move(chunk.error()));
        }
        if (!*chunk) {
            break;
        }
        const std::string& bytes = **chunk;
        std::size_t offset = 0;
        // `write` may take fewer bytes than offered, so the loop resumes at `offset`; an
        // interrupted call is retried without moving forward.
        while (offset < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.data() + offset, bytes.size() - offset);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(write_error(errno));
            }
            offset += static_cast<std::size_t>(n);
        }
        written += bytes.size();
        // With an 8 MiB range, once 8.5 MiB have been written the range [0, 8.5 MiB) is hinted and
        // `flushed` becomes 8.5 MiB; the next hint comes at 16.5 MiB or later. A `Transient`
        // download never hints.
        if (durability == Durability::Flushed && written >= flushed + kWriteBackRange) {
            // Write-back of the range just filled starts now, beside the transfer; it is only
            // a hint, never waited for: the flush below is what makes the file durable, so a
            // failure here changes nothing.
            (void)::sync_file_range(file.get(), static_cast<off64_t>(flushed),
                                    static_cast<off64_t>(written - flushed), SYNC_FILE_RANGE_WRITE);
            flushed = written;
        }
        if (progress) {
            progress(written, total);
        }
    }
    // Without a length, only the connection's end marks the body's: a connection that
    // drops midway looks the same.
    if (!total && listed && written < *listed) {
        return fail(AppError::from_request_error(
            error::RequestFailure{error::RequestStage::Body, url(path)}));
    }
    // The file is on disk before anyone renames it into place or records it as synced.
    if ((durability == Durability::Flushed && ::fdatasync(file.get()) != 0) || file.close() != 0) {
        return fail(write_error(errno));
    }
    return written;
}

Status WebDavClient::upload_from(const std::filesystem::path& local, std::string_view path,
                                 const UploadObserver& observer) const {
    // A file the user picked may be reached through a link; a pipe is never
    // waited on.
    localfs::UniqueFd file(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return fail(AppError::other(
            fmt::format("lecture de {} : {}", display(local), system_error_text(errno))));
    }
    return upload_file(std::move(file), local, path, observer);
}

Status WebDavClient::upload_file(localfs::UniqueFd opened, const std::filesystem::path& shown_as,
                                 std::string_view path, const UploadObserver& observer) const {
    // An empty condition means the PUT is sent without If-Match or If-None-Match. Only the success
    // or failure of the answer is kept.
    auto answer = put_file(std::move(opened), shown_as, path, observer, {});
    if (!answer) {
        return fail(std::move(answer.error()));
    }
    return {};
}

Result<WriteAnswer> WebDavClient::put_file(localfs::UniqueFd opened,
                                           const std::filesystem::path& shown_as,
                                           std::string_view path, const UploadObserver& observer,
                                           const WriteCondition& condition) const {
    auto read_error = [&](int code) {
        return AppError::other(
            fmt::format("lecture de {} : {}", display(shown_as), system_error_text(code)));
    };
    // Shared because both the read and the rewind callbacks hold the descriptor, and
    // `std::function` needs copyable captures; the file stays open as long as either callback
    // exists.
    auto file = std::make_shared<localfs::UniqueFd>(std::move(opened));
    if (!file->valid()) {
        return fail(read_error(EBADF));
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) {
        return fail(read_error(errno));
    }
    // A directory is reported with the system's EISDIR message, and any other non-regular file
    // with `kNotARegularFile`.
    if (S_ISDIR(info.st_mode)) {
        return fail(read_error(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(AppError::other(
            fmt::format("lecture de {} : {}", display(shown_as), kNotARegularFile)));
    }
    // The length is fixed when the file is checked; it is what Content-Length announces and what
    // `WriteAnswer::length` reports.
    const auto length = static_cast<std::uint64_t>(info.st_size);

    struct Progress {
        std::uint64_t sent = 0;
    };
    // Shared by read and rewind, so a resend restarts the count from zero.
    auto state = std::make_shared<Progress>();
    BodySource source;
    source.length = length;
    source.read = [file, state, length, observer](
                      char* buffer,
                      std::size_t capacity) -> std::expected<std::size_t, std::string> {
        // Never more than the announced length: a file that grew is cut where the length
        // said; one that shrank fails the request instead of ending it short.
        const std::uint64_t remaining = length - state->sent;
        // For example, with a capacity of 16384 bytes and 100 bytes remaining, at most 100 bytes
        // are read, whatever `kUploadChunk` allows.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({capacity, kUploadChunk, remaining}));
        // Zero remaining means the announced length has been sent; answering 0 ends the body
        // without reading bytes the file gained after it was opened.
        if (want == 0) {
            return 0;
        }
        ssize_t n = 0;
        do {
            n = ::read(file->get(), buffer, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return std::unexpected(system_error_text(errno));
        }
        // End of file before `length` bytes: the file is now shorter than announced.
        if (n == 0) {
            return std::unexpected(std::string("file shrank while it was being sent"));
        }
        state->sent += static_cast<std::uint64_t>(n);
        if (observer) {
            observer(state->sent, length);
        }
        return static_cast<std::size_t>(n);
    };
    source.rewind = [file, state] {
        state->sent = 0;
        // `lseek` returns the new offset, so success is exactly 0.
        return ::lseek(file->get(), 0, SEEK_SET) == 0;
    };
    auto answer = send_conditional(request(Method::Put, path).body(std::move(source)), condition);
    // A 423 is not an error here: it becomes a `WriteAnswer` with `locked` set, and its length
    // stays 0. Every other failure passes through unchanged.
    if (!answer && answer.error().kind() == error::ErrorKind::Http &&
        answer.error().status() == 423) {
        WriteAnswer locked;
        locked.locked = true;
        return locked;
    }
    if (answer) {
        answer->length = length;
    }
    return answer;
}

// The path is sent as given; a folder's caller passes its `folder_path`.
Status WebDavClient::remove(std::string_view path) const {
    auto response = send(request(Method::Delete, path));
    if (!response) {
        return fail(std::move(response.error()));
    }
    return {};
}

Result<WriteAnswer> WebDavClient::remove_if(std::string_view path,
                                            const WriteCondition& condition) const {
    return send_conditional(request(Method::Delete, path), condition);
}

Status WebDavClient::mkcol(std::string_view path) const {
    auto response = send(request(Method::Mkcol, folder_path(path)));
    if (!response) {
        return fail(std::move(response.error()));
    }
    return {};
}

// Neither side is passed through `folder_path` here. The Destination is the full percent-encoded
// URL of `to`, and Overwrite is "T" or "F".
Status WebDavClient::move_entry(std::string_view from, std::string_view to, bool overwrite) const {
    auto pending = request(Method::Move, from);
    pending.header("Destination", url(to));
    pending.header("Overwrite", overwrite ? "T" : "F");
    auto response = send(std::move(pending));
    if (!response) {
        return fail(std::move(response.error()));
    }
    return {};
}

Result<std::optional<std::string>> WebDavClient::options(std::string_view path) const {
    auto response = send(request(Method::Options, path));
    if (!response) {
        return fail(std::move(response.error()));
    }
    auto allow = response->header("Allow");
    if (!allow) {
        return std::nullopt;
    }
    // A value with other bytes is answered as none, just like a missing header.
    const bool visible = std::ranges::all_of(*allow, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) {
        return std::nullopt;
    }
    return allow;
}

Result<std::vector<RemoteEntry>> WebDavClient::propfind(std::string_view path, std::uint8_t depth,
                                                        const ReadOptions& options) const {
    // At depth 0 the path is asked for as given, so `stat` on a file does not gain a trailing
    // slash.
    auto pending = request(Method::Propfind, depth == 0 ? std::string(path) : folder_path(path));
    pending.header("Depth", std::to_string(depth));
    pending.header("Content-Type", "application/xml; charset=utf-8");
    pending.body(std::string(kPropfindBody));
    auto response = send(std::move(pending));
    if (!response) {
        return fail(std::move(response.error()));
    }
    // An unreadable listing stops a pass: its text says which folder the server could not list.
    auto unreadable = [&](std::string_view why) {
        return AppError::protocol(fmt::format("liste de {} : {}", path, why));
    };
    // 200 is accepted as well as 207; any other status in the success range is an unreadable
    // listing.
    if (response->status() != 207 && response->status() != 200) {
        return fail(unreadable(
            fmt::format("PROPFIND a répondu {} au lieu de 207", status_text(response->status()))));
    }

    // The body is decoded and read as it arrives, so that a large listing is never held whole.
    TextDecoder decoder(charset_of_content_type(response->header("Content-Type")));
    MultistatusReader reader(options);
    std::optional<AppError> malformed;
    std::uint64_t received = 0;
    std::string excerpt;
    bool logged = false;
    auto take = [&](std::string_view text) {
        // The excerpt collects at most 1405 bytes, and is logged once it holds more than 1403, at
        // which point `propfind_log_excerpt` cuts it back to 1400 bytes or fewer. A shorter answer
        // is logged after the loop instead.
        if (!logged && excerpt.size() <= kLogExcerpt + 4) {
            excerpt.append(text.substr(0, kLogExcerpt + 4 - excerpt.size() + 1));
            if (excerpt.size() > kLogExcerpt + 3) {
                log::debug(log::kWebdav, "PROPFIND {} ← {}", path, propfind_log_excerpt(excerpt));
                logged = true;
            }
        }
        // Only the reader's first error is kept; later text still reaches the excerpt but no
        // longer the reader.
        if (!malformed) {
            if (auto fed = reader.feed(text); !fed) {
                malformed = std::move(fed.error());
            }
        }
    };
    std::string text;
    std::string chunk;
    while (true) {
        // The same `chunk` buffer is reused for every piece, keeping its room.
        auto more = response->next_chunk(chunk);
        if (!more) {
            // The body did not arrive whole: that outweighs anything the reader found.
            return fail(std::move(more.error()));
        }
        // Both `feed` and `finish` append, so `text` is emptied before each piece.
        text.clear();
        if (!*more) {
            // At the body's end, a sequence still incomplete becomes U+FFFD before the reader's
            // last feed.
            decoder.finish(text);
            take(text);
            break;
        }
        // Past the limit the answer is dropped, which closes its connection:
        // a body without end is not read on.
        received += chunk.size();
        if (received > options.limits.body_bytes) {
            return fail(unreadable(
                fmt::format("liste trop longue : plus de {} octets", options.limits.body_bytes)));
        }
        decoder.feed(chunk, text);
        take(text);
        if (malformed) {
            // What follows cannot mend the answer, and may never end.
            break;
        }
    }
    if (!logged) {
        log::debug(log::kWebdav, "PROPFIND {} ← {}", path, propfind_log_excerpt(excerpt));
    }
    // A malformed piece is reported ahead of `finish`, which can also fail, for example on a
    // document that stops short.
    if (malformed) {
        return fail(unreadable(malformed->text()));
    }
    auto entries = reader.finish();
    if (!entries) {
        return fail(unreadable(entries.error().text()));
    }
    // At depth 0 the item's own entry is kept, and `stat` and `check` rely on it.
    if (depth == 0) {
        return entries;
    }
    const std::string self = normalize_remote_path(path);
    // Every entry whose normalized path equals the folder's own is removed, and each one is handed
    // to `on_own_entry` first, so duplicates are reported one by one.
    std::erase_if(*entries, [&](const RemoteEntry& entry) {
        if (normalize_remote_path(entry.path) != self) {
            return false;
        }
        if (options.on_own_entry) {
            options.on_own_entry(entry);
        }
        return true;
    });
    return entries;
}

Status WebDavClient::check() const {
    // The entries are discarded; any failure, whether transport, status, limit or malformed XML,
    // fails the check.
    auto entries = propfind("/", 0);
    if (!entries) {
        return fail(std::move(entries.error()));
    }
    return {};
}

Result<std::optional<RemoteEntry>> WebDavClient::stat(std::string_view path) const {
    auto entries = propfind(path, 0);
    if (!entries) {
        return fail(std::move(entries.error()));
    }
    // An empty multistatus answers none rather than an error.
    if (entries->empty()) {
        return std::nullopt;
    }
    return std::move(entries->front());
}

}  // namespace vantorel::webdav
