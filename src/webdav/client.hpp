#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appconfig/app_config.hpp"
#include "error/app_error.hpp"
#include "localfs/localfs.hpp"
#include "webdav/propfind.hpp"
#include "webdav/remote_entry.hpp"

namespace vantorel::webdav {

enum class Method : std::uint8_t { Get, Put, Delete, Mkcol, Move, Options, Propfind };

std::string_view method_name(Method method);

// "404 Not Found", "499 <unknown status code>".
std::string status_text(std::uint16_t status);

// How long a request may wait. There is deliberately no limit on a whole
// transfer: a large file on a slow line must be allowed to finish.
struct Timeouts {
    // Establishing the TCP connection and the TLS handshake.
    std::chrono::milliseconds connect{30'000};
    // A transfer during which no byte moves in either direction for this long
    // (a server that accepts and never answers, a connection that went silent)
    // fails as a transport failure.
    std::chrono::seconds stall{120};
    // A listing (PROPFIND) whose answer, once begun, delivers fewer than `listing_rate_bytes`
    // in a `listing_rate_window` fails the same way: a server that trickles its answer a few
    // bytes at a time never trips the stall rule, yet must not hold a pass for ever. Until its
    // first byte a listing has the stall time, as any request: a server may take that long to
    // build a large folder's answer. File transfers are held to the stall rule alone.
    std::uint32_t listing_rate_bytes = 1024;
    std::chrono::seconds listing_rate_window{60};
};

struct ClientOptions {
    Timeouts timeouts;
    // The program's product token, from the application configuration.
    std::string user_agent = appconfig::user_agent(appconfig::kVersion);
};

// The body of a request, produced chunk by chunk while it is being sent.
struct BodySource {
    std::uint64_t length = 0;
    // Fills at most `capacity` bytes of `buffer`; answers the count written (0 only at the
    // end), or an error text, which fails the request.
    std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t capacity)> read;
    // Starts the body again from its first byte (needed when curl sends it again on a new
    // connection); false when that is impossible.
    std::function<bool()> rewind;
};

class Transfer;  // one request on the wire (internal)

// An answer whose status and headers have arrived and whose body has not been read.
// Dropping it abandons the body.
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status() const;
    // First header of that name (ASCII case ignored), raw bytes as received.
    std::optional<std::string> header(std::string_view name) const;
    // Every header of the answer, in arrival order, names as the server wrote them.
    const std::vector<std::pair<std::string, std::string>>& headers() const;
    // The body length when the answer states it exactly.
    std::optional<std::uint64_t> content_length() const;
    // The next piece of the body in arrival order, none at its end; Network on a transport
    // failure while the body is read.
    Result<std::optional<std::string>> next_chunk();
    // The same into `piece`, which it replaces; false at the body's end. The room of the
    // buffer handed in is kept for the pieces after, so a long body is read without
    // allocating anew for each piece.
    Result<bool> next_chunk(std::string& piece);
    // The rest of the body.
    Result<std::string> read_all();

  private:
    friend class WebDavClient;
    explicit Response(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> transfer_;
};

// A request built but not yet sent.
class PendingRequest {
  public:
    PendingRequest& header(std::string name, std::string value);
    PendingRequest& body(std::string bytes);
    PendingRequest& body(BodySource source);

    Method method() const { return method_; }
    const std::string& url() const { return url_; }

  private:
    friend class WebDavClient;
    PendingRequest() = default;

    Method method_ = Method::Get;
    std::string url_;
    // Why the request cannot be sent (a URL that does not parse, a bad header value).
    std::optional<std::string> invalid_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<std::string> body_bytes_;
    std::optional<BodySource> body_source_;
};

// bytes written so far, total when the answer states it
using DownloadProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
// bytes read so far, the file's length
using UploadObserver = std::function<void(std::uint64_t, std::uint64_t)>;
// Opens the file a download is written into, once the server has answered.
using DestinationOpener = std::function<Result<localfs::UniqueFd>()>;
// Whether a download's file is flushed to disk before the download answers. Only a copy
// that is read once and removed, which nothing records, is left to the page cache.
enum class Durability : std::uint8_t { Flushed, Transient };

// What a write asks of the item's present state on the server.
struct WriteCondition {
    // Only over the item bearing this strong entity tag (If-Match).
    std::optional<std::string> if_match = std::nullopt;
    // Only where nothing is at the path (If-None-Match: *).
    bool if_absent = false;

    bool none() const { return !if_match && !if_absent; }
};

// How a conditional write ended.
struct WriteAnswer {
    // The server answered 412: the item is not as the condition said, and nothing was
    // written.
    bool precondition_failed = false;
    // The server answered 423 to an upload: it holds a lock on the item (another client's,
    // or a write to it still under way), and nothing was written.
    bool locked = false;
    // The entity tag the server gave what was written, when its answer carried one.
    std::optional<std::string> etag;
    // The length a PUT announced and sent: the file's length when it was opened.
    std::uint64_t length = 0;
};

// The drive's WebDAV server, reached with one account. A cheap value: copies share one
// connection pool, released with the last copy. Every operation but create, url and request
// blocks until the server has answered: callers run them on worker threads, never on the main
// thread and never while holding a lock. Operations send exactly one request and never retry.
class WebDavClient {
  public:
    // Trailing "/" of the base URL are removed. Fails with Other "client HTTP : {}".
    static Result<WebDavClient> create(std::string_view base_url, std::string username,
                                       std::string token, ClientOptions options = {});

    const std::string& base_url() const { return base_url_; }
    const std::string& username() const { return username_; }

    // The base URL followed by the path, each segment percent-encoded.
    std::string url(std::string_view path) const;
    // Method, URL of the path and Authorization; not sent yet.
    PendingRequest request(Method method, std::string_view path) const;
    // Executes the request, writes the Info line "{method url} → {status}" and maps the
    // status: 100 to 299 answer the response, others the matching AppError. A write answered
    // with a redirect fails with Other "le serveur redirige vers {url}"; a read follows it, at
    // most 10 times, when it stays within the origin (scheme, host and port) it left, and
    // fails the same way when it does not.
    Result<Response> send(PendingRequest request) const;

    Result<Response> get(std::string_view path) const;
    // Streams the body of a GET into the destination (its parent folders created, an existing
    // file emptied first); answers the byte count. A failure leaves the file as far as it
    // was written. Only a regular file is written: a link or a pipe at the destination fails
    // the download with Other "écriture de {} : {}".
    Result<std::uint64_t> download_to(std::string_view path,
                                      const std::filesystem::path& destination,
                                      const DownloadProgress& progress,
                                      Durability durability = Durability::Flushed) const;
    // As download_to, into the file that `open_destination` gives once the GET has succeeded;
    // `shown_as` names it in error texts. An answer without a length that ends before
    // `listed` bytes (the size its listing gave) was cut short: it fails as Network, like one
    // that ends before its own length.
    Result<std::uint64_t> download_into(std::string_view path,
                                        const DestinationOpener& open_destination,
                                        const std::filesystem::path& shown_as,
                                        const DownloadProgress& progress,
                                        Durability durability = Durability::Flushed,
                                        std::optional<std::uint64_t> listed = std::nullopt) const;
    // PUT of the local file with its length as Content-Length, read 4096 bytes at a time.
    // Anything but a regular file fails with Other "lecture de {} : {}".
    Status upload_from(const std::filesystem::path& local, std::string_view path,
                       const UploadObserver& observer) const;
    // As upload_from, from a file already open for reading; `shown_as` names it in error texts.
    Status upload_file(localfs::UniqueFd file, const std::filesystem::path& shown_as,
                       std::string_view path, const UploadObserver& observer) const;
    // As upload_file, sent only when `condition` holds on the server.
    Result<WriteAnswer> put_file(localfs::UniqueFd file, const std::filesystem::path& shown_as,
                                 std::string_view path, const UploadObserver& observer,
                                 const WriteCondition& condition) const;
    // DELETE; a folder is named by its folder_path.
    Status remove(std::string_view path) const;
    // DELETE, carried out only when `condition` holds on the server.
    Result<WriteAnswer> remove_if(std::string_view path, const WriteCondition& condition) const;
    // MKCOL of the folder_path of `path`.
    Status mkcol(std::string_view path) const;
    // A folder is moved with the folder_path of both sides.
    Status move_entry(std::string_view from, std::string_view to, bool overwrite) const;
    // The first Allow header when it holds only visible ASCII and tabs.
    Result<std::optional<std::string>> options(std::string_view path) const;
    // Entries in answer order; at a depth other than 0 the path is a folder, asked for by its
    // folder_path, and its own entry is left out.
    Result<std::vector<RemoteEntry>> propfind(std::string_view path, std::uint8_t depth,
                                              const ReadOptions& options = {}) const;
    // PROPFIND of "/" at depth 0: do the server and the credentials answer?
    Status check() const;
    // The first entry of a PROPFIND of the path at depth 0, none when the answer holds none.
    Result<std::optional<RemoteEntry>> stat(std::string_view path) const;

  private:
    friend class Transfer;
    struct Shared;
    // The request sent, redirects handled as send says; answers whatever status arrived.
    Result<Response> deliver(PendingRequest request) const;
    Result<WriteAnswer> send_conditional(PendingRequest request,
                                         const WriteCondition& condition) const;
    WebDavClient() = default;

    // One request on the wire, its Info line written; the status is not looked at yet.
    Result<Response> exchange(PendingRequest& request, const std::string& url) const;
    // 100 to 299 answer the response, others the matching AppError.
    static Result<Response> map_status(Response response);

    std::string base_url_;
    std::string username_;
    std::string token_;
    std::shared_ptr<Shared> http_;
};

// The path of a folder as its own requests name it: ending in "/", as a collection's URL does.
// Some servers refuse a folder's MKCOL, DELETE or MOVE without it, others redirect each such
// request first. "/" and the empty path give "/".
std::string folder_path(std::string_view path);

// The beginning of a PROPFIND answer as the Debug line shows it: the whole text up to 1400
// bytes, else its first 1400 bytes cut back to the start of the character they split.
std::string_view propfind_log_excerpt(std::string_view text);

}  // namespace vantorel::webdav
