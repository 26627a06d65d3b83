#include "webdav/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "log/log.hpp"
#include "support/file_bytes.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::webdav {
namespace {

using error::ErrorKind;
using test::HttpRequest;
using test::read_bytes;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using test::write_bytes;

// Sends the log to a file for the test's duration and hands back what was written.
class LogCapture {
  public:
    LogCapture() {
        EXPECT_TRUE(log::init({.to_stdout = false, .file = path(), .max_file_bytes = 1 << 20}));
    }
    ~LogCapture() { (void)log::init({}); }
    std::string text() const { return read_bytes(path()); }

  private:
    std::filesystem::path path() const { return dir_.path() / "test.log"; }
    test::TempDir dir_;
};

WebDavClient client_for(const ScriptedHttpServer& server, ClientOptions options = {}) {
    auto client = WebDavClient::create(server.url() + "/", "alice", "s3cret-token", options);
    EXPECT_TRUE(client);
    return *client;
}

std::string keep_alive(int status, std::string_view reason, std::string body = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A port on which nothing listens.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(WebDavUrl, EncodesEachSegmentWithTheExactSet) {
    auto client = WebDavClient::create("https://dav.example", "u", "t");
    ASSERT_TRUE(client);
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"/", "https://dav.example/"},
        {"", "https://dav.example/"},
        {"a/b", "https://dav.example/a/b"},
        {"/a//b/", "https://dav.example/a//b/"},
        {"/Mon Drive/Été.pdf", "https://dav.example/Mon%20Drive/%C3%89t%C3%A9.pdf"},
        {"/100% #1?.txt", "https://dav.example/100%25%20%231%3F.txt"},
        {"/x+y&z'(1).txt", "https://dav.example/x+y&z'(1).txt"},
        {"/\"<>[\\]^`{|}\x7F\x01", "https://dav.example/%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7F%01"},
        {"/!$&'()*+,-.:;=@_~", "https://dav.example/!$&'()*+,-.:;=@_~"},
    };
    for (const auto& [path, url] : rows) {
        EXPECT_EQ(client->url(path), url) << path;
    }
    for (std::string_view base : {"https://dav.example/", "https://dav.example///"}) {
        auto other = WebDavClient::create(base, "u", "t");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->base_url(), "https://dav.example");
        EXPECT_EQ(other->url("/a"), client->url("/a"));
    }
    // a base URL with a path of its own is kept in front of the drive path
    EXPECT_EQ(WebDavClient::create("https://dav.example/dav", "u", "t")->url("/dav/x"),
              "https://dav.example/dav/dav/x");
}

TEST(WebDavClient, SendsAgentAcceptAndBasicAuthorisationAndNeverLogsTheToken) {
    LogCapture log;
    ScriptedHttpServer server(
        [](const HttpRequest&) { return ScriptedReply::respond(201, "Created"); });
    auto client = client_for(server);
    ASSERT_TRUE(client.mkcol("/Mon Drive/Nouveau"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& r = requests[0];
    EXPECT_EQ(r.method, "MKCOL");
    EXPECT_EQ(r.target, "/Mon%20Drive/Nouveau/");
    EXPECT_EQ(r.header("User-Agent"), "VantorelDrive/0.2.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(std::ranges::count_if(r.headers, [](const auto& h) { return h.first == "Accept"; }),
              1);
    EXPECT_EQ(r.header("Authorization"), "Basic YWxpY2U6czNjcmV0LXRva2Vu");  // alice:s3cret-token
    EXPECT_FALSE(r.header("Accept-Encoding"));
    const std::string text = log.text();
    EXPECT_NE(text.find("[INFO][vantorel_drive_lib::webdav] MKCOL " + server.url() +
                        "/Mon%20Drive/Nouveau/ → 201 Created"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("YWxpY2U6"), std::string::npos);
}

TEST(WebDavClient, MapsEveryStatusAndLogsItFirst) {
    struct Row {
        int status;
        std::string_view line;  // as the Info line writes it
        std::optional<AppError> error;
    };
    const Row rows[] = {
        {200, "200 OK", std::nullopt},
        {201, "201 Created", std::nullopt},
        {204, "204 No Content", std::nullopt},
        {207, "207 Multi-Status", std::nullopt},
        {299, "299 <unknown status code>", std::nullopt},
        {300, "300 Multiple Choices", AppError::http(300)},
        {304, "304 Not Modified", AppError::http(304)},
        {400, "400 Bad Request", AppError::http(400)},
        {401, "401 Unauthorized", AppError::unauthorized()},
        {402, "402 Payment Required", AppError::http(402)},
        {403, "403 Forbidden", AppError::read_only()},
        {404, "404 Not Found", AppError::not_found()},
        {405, "405 Method Not Allowed", AppError::already_exists()},
        {408, "408 Request Timeout", AppError::http(408)},
        {409, "409 Conflict", AppError::missing_parent()},
        {410, "410 Gone", AppError::http(410)},
        {412, "412 Precondition Failed", AppError::already_exists()},
        {413, "413 Payload Too Large", AppError::http(413)},
        {499, "499 <unknown status code>", AppError::http(499)},
        {500, "500 Internal Server Error", AppError::http(500)},
        {502, "502 Bad Gateway", AppError::http(502)},
        {506, "506 Variant Also Negotiates", AppError::http(506)},
        {507, "507 Insufficient Storage", AppError::quota_exceeded()},
        {508, "508 Loop Detected", AppError::http(508)},
        {599, "599 <unknown status code>", AppError::http(599)},
    };
    LogCapture log;
    ScriptedHttpServer server([](const HttpRequest& request) {
        const int status = std::stoi(request.target.substr(1));
        // the server's own reason phrase is never what the line shows
        return ScriptedReply::respond(status, "Whatever", {}, "body");
    });
    auto client = client_for(server);
    for (const Row& row : rows) {
        const auto path = "/" + std::to_string(row.status);
        auto result = client.remove(path);
        if (row.error) {
            ASSERT_FALSE(result) << row.status;
            EXPECT_EQ(result.error(), *row.error) << row.status;
        } else {
            EXPECT_TRUE(result) << row.status;
        }
        EXPECT_NE(log.text().find("DELETE " + server.url() + path + " → " + std::string(row.line)),
                  std::string::npos)
            << row.status;
    }
    EXPECT_EQ(AppError::http(499).message(), "Le serveur a répondu 499.");
}

TEST(WebDavClient, InvalidBaseUrlFailsBeforeSending) {
    LogCapture log;
    auto client = WebDavClient::create("dav.example.org", "u", "t");
    ASSERT_TRUE(client);  // built; every request fails
    auto result = client->mkcol("/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(result.error().message().starts_with("requête invalide : builder error"))
        << result.error().message();
    auto ftp = WebDavClient::create("ftp://dav.example.org", "u", "t")->check();
    ASSERT_FALSE(ftp);
    EXPECT_TRUE(ftp.error().message().starts_with("requête invalide : "));
    EXPECT_EQ(log.text().find("MKCOL"), std::string::npos);
}

TEST(WebDavClient, HeaderValuesThatCouldBreakALineAreRefused) {
    auto client = WebDavClient::create("http://127.0.0.1:1", "u", "t");
    auto pending = client->request(Method::Get, "/x");
    pending.header("X-Test", "a\r\nInjected: yes");
    auto result = client->send(std::move(pending));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("requête invalide : "))
        << result.error().message();
}

TEST(WebDavClient, RefusedConnectionIsANetworkErrorWithoutLogLine) {
    LogCapture log;
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    auto client = WebDavClient::create(base, "u", "t");
    auto result = client->get("/a b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              AppError::network("error sending request for url (" + base + "/a%20b)"));
    EXPECT_EQ(result.error().message(),
              "Réseau indisponible : error sending request for url (" + base + "/a%20b)");
    EXPECT_EQ(log.text().find("GET"), std::string::npos);
}

ScriptedHttpServer::Handler redirect_chain(int status) {
    return [status](const HttpRequest& request) {
        // /hop/N redirects to /hop/N-1; /hop/0 answers
        const int n = std::stoi(request.target.substr(request.target.rfind('/') + 1));
        if (n == 0) {
            return ScriptedReply::respond(
                207, "Multi-Status", {{"Content-Type", "application/xml"}},
                "<multistatus><response><href>/hop/0</href></response></multistatus>");
        }
        const std::string reason = status == 308 ? "Permanent Redirect" : "Found";
        return ScriptedReply::respond(status, reason,
                                      {{"Location", "/hop/" + std::to_string(n - 1)}});
    };
}

TEST(WebDavClient, FollowsTenRedirectsKeepingTheMethodAndFailsOnTheEleventh) {
    ScriptedHttpServer server(redirect_chain(308));
    auto client = client_for(server);
    auto ten = client.stat("/hop/10");
    ASSERT_TRUE(ten) << ten.error().message();
    ASSERT_TRUE(*ten);
    EXPECT_EQ((*ten)->path, "/hop/0");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 11u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "PROPFIND");
        EXPECT_EQ(r.body, kPropfindBody);
        EXPECT_EQ(r.header("Depth"), "0");
    }
    auto eleven = client.stat("/hop/11");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error(),
              AppError::network("error following redirect for url (" + server.url() + "/hop/11)"));
}

// A write that followed a redirect would send the file, or the deletion, to a place the
// drive never named, and count it done there.
TEST(WebDavClient, WritesAnsweredWithARedirectFailNamingWhereTheServerPoints) {
    LogCapture log;
    test::TempDir dir;
    write_bytes(dir.path() / "f", "content");
    ScriptedHttpServer server([](const HttpRequest& request) {
        if (request.target.starts_with("/elsewhere")) {
            return ScriptedReply::respond(201, "Created");
        }
        const int status = std::stoi(request.target.substr(1, 3));
        return ScriptedReply::respond(status, "Moved", {{"Location", "/elsewhere/x"}});
    });
    auto client = client_for(server);
    struct Row {
        std::string what;
        std::function<Status()> write;
        std::string line;  // the Info line of the one request sent
    };
    const std::vector<Row> rows = {
        {"PUT", [&] { return client.upload_from(dir.path() / "f", "/307/f", {}); },
         "PUT " + server.url() + "/307/f → 307 Temporary Redirect"},
        {"DELETE", [&] { return client.remove("/301/f"); },
         "DELETE " + server.url() + "/301/f → 301 Moved Permanently"},
        {"MKCOL", [&] { return client.mkcol("/302/d"); },
         "MKCOL " + server.url() + "/302/d/ → 302 Found"},
        {"MOVE", [&] { return client.move_entry("/308/a", "/308/b", false); },
         "MOVE " + server.url() + "/308/a → 308 Permanent Redirect"},
    };
    for (const Row& row : rows) {
        const auto before = server.requests().size();
        auto written = row.write();
        ASSERT_FALSE(written) << row.what;
        EXPECT_EQ(written.error(),
                  AppError::other("le serveur redirige vers " + server.url() + "/elsewhere/x"))
            << row.what;
        EXPECT_EQ(server.requests().size(), before + 1) << row.what;
        EXPECT_NE(log.text().find(row.line), std::string::npos) << row.what << "\n" << log.text();
    }
    for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.target.starts_with("/elsewhere")) << request.method;
    }
}

// Reads may follow a server that moved a folder within itself; the token and the answer
// never come from another origin.
TEST(WebDavClient, ReadsFollowRedirectsWithinTheOriginOnly) {
    ScriptedHttpServer other(
        [](const HttpRequest&) { return ScriptedReply::respond(200, "OK", {}, "not the drive"); });
    const std::string other_port = std::to_string(other.port());
    ScriptedHttpServer server([&](const HttpRequest& request) {
        if (request.target == "/same") {
            return ScriptedReply::respond(301, "Moved Permanently", {{"Location", "/moved"}});
        }
        if (request.target == "/moved") {
            return ScriptedReply::respond(200, "OK", {}, "the drive");
        }
        if (request.target == "/port") {
            return ScriptedReply::respond(302, "Found",
                                          {{"Location", "http://127.0.0.1:" + other_port + "/x"}});
        }
        const std::string host = request.header("Host").value_or("");
        if (request.target == "/host") {
            // another name for the same address and port
            return ScriptedReply::respond(
                307, "Temporary Redirect",
                {{"Location", "http://localhost:" + host.substr(host.find(':') + 1) + "/x"}});
        }
        // the same host and port, another scheme
        return ScriptedReply::respond(308, "Permanent Redirect",
                                      {{"Location", "https://" + host + "/x"}});
    });
    auto client = client_for(server);
    auto same = client.get("/same");
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(*same->read_all(), "the drive");

    for (std::string_view path : {"/port", "/host", "/scheme"}) {
        auto refused = client.get(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().kind(), ErrorKind::Other) << path;
        EXPECT_TRUE(refused.error().text().starts_with("le serveur redirige vers "))
            << path << ": " << refused.error().text();
    }
    EXPECT_EQ(client.get("/port").error().text(),
              "le serveur redirige vers http://127.0.0.1:" + other_port + "/x");
    EXPECT_TRUE(other.requests().empty());
}

// Folders are addressed as collections, so that servers that insist on the final "/" accept
// their requests and those that redirect without it do not have to.
TEST(WebDavClient, FolderRequestsEndWithASlashAndFileRequestsDoNot) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        if (request.method == "PROPFIND") {
            return ScriptedReply::respond(207, "Multi-Status", {}, "<multistatus/>");
        }
        return ScriptedReply::respond(201, "Created");
    });
    auto client = client_for(server);
    ASSERT_TRUE(client.mkcol("/Mon Drive/Été"));
    ASSERT_TRUE(client.mkcol("/Mon Drive/Été/"));
    ASSERT_TRUE(client.propfind("/Mon Drive", 1));
    ASSERT_TRUE(client.propfind("/", 1));
    ASSERT_TRUE(client.stat("/Mon Drive/f.txt"));
    ASSERT_TRUE(client.remove(folder_path("/Mon Drive/Été")));
    ASSERT_TRUE(client.remove("/Mon Drive/f.txt"));
    ASSERT_TRUE(client.move_entry(folder_path("/Mon Drive/a"), folder_path("/Mon Drive/b"), false));
    ASSERT_TRUE(client.move_entry("/Mon Drive/a.txt", "/Mon Drive/b.txt", false));
    std::vector<std::string> lines;
    for (const auto& r : server.requests()) {
        lines.push_back(r.method + " " + r.target +
                        (r.header("Destination") ? " → " + *r.header("Destination") : ""));
    }
    const std::string base = server.url();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MKCOL /Mon%20Drive/%C3%89t%C3%A9/",
                         "MKCOL /Mon%20Drive/%C3%89t%C3%A9/",
                         "PROPFIND /Mon%20Drive/",
                         "PROPFIND /",
                         "PROPFIND /Mon%20Drive/f.txt",
                         "DELETE /Mon%20Drive/%C3%89t%C3%A9/",
                         "DELETE /Mon%20Drive/f.txt",
                         "MOVE /Mon%20Drive/a/ → " + base + "/Mon%20Drive/b/",
                         "MOVE /Mon%20Drive/a.txt → " + base + "/Mon%20Drive/b.txt",
                     }));
    EXPECT_EQ(folder_path(""), "/");
    EXPECT_EQ(folder_path("/"), "/");
}

TEST(WebDavClient, ServerThatNeverAnswersIsCutByTheStallTimeout) {
    ScriptedHttpServer server([](const HttpRequest&) { return ScriptedReply::silence(); });
    ClientOptions options;
    options.timeouts.stall = std::chrono::seconds(1);
    auto client = client_for(server, options);
    const auto started = std::chrono::steady_clock::now();
    auto result = client.propfind("/", 1);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Network);
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(WebDavClient, BodyThatStallsMidwayIsCutToo) {
    ScriptedHttpServer server([](const HttpRequest&) {
        return ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf",
                                  ScriptedReply::After::Hang);
    });
    ClientOptions options;
    options.timeouts.stall = std::chrono::seconds(1);
    auto client = client_for(server, options);
    test::TempDir dir;
    auto result = client.download_to("/f", dir.path() / "f", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              AppError::network("request or response body error for url (" + server.url() + "/f)"));
    EXPECT_EQ(read_bytes(dir.path() / "f"), "half");
}

// Two bytes every tenth of a second: never a gap long enough for the stall rule.
ScriptedReply trickle(std::string head, std::size_t pieces) {
    auto left = std::make_shared<std::size_t>(pieces);
    return ScriptedReply::stream(std::move(head), [left]() -> std::optional<std::string> {
        if (*left == 0) {
            return std::nullopt;
        }
        --*left;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::string("  ");
    });
}

// A listing that trickles would hold the pass, and every pass after it, for as long as the
// server likes; a file on a slow line must still be allowed to arrive.
TEST(WebDavClient, ATricklingListingFailsWhileATricklingDownloadGoesOn) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        if (request.method == "PROPFIND") {
            return trickle(
                "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                "Connection: close\r\n\r\n<D:multistatus xmlns:D=\"DAV:\">",
                600);
        }
        return trickle("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", 20);
    });
    ClientOptions options;
    options.timeouts.listing_rate_bytes = 1024;
    options.timeouts.listing_rate_window = std::chrono::seconds(1);
    auto client = client_for(server, options);
    auto listing = client.propfind("/Z", 1);
    ASSERT_FALSE(listing) << listing->size();
    EXPECT_EQ(listing.error(), AppError::network("request or response body error for url (" +
                                                 server.url() + "/Z/)"));

    test::TempDir dir;
    auto fetched = client.download_to("/f", dir.path() / "f", {});
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(read_bytes(dir.path() / "f"), std::string(40, ' '));
}

// A server may take a while to build a large folder's answer: until its first byte a listing
// has the stall time, as any request, and only then is held to the listing's rate.
TEST(WebDavClient, AListingWhoseAnswerTakesLongerThanTheRateWindowToBeginStillArrives) {
    ScriptedHttpServer server([](const HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return ScriptedReply::respond(
            207, "Multi-Status", {{"Content-Type", "application/xml"}},
            "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/Z/a.txt</D:href><D:propstat>"
            "<D:prop><D:resourcetype/><D:getcontentlength>1</D:getcontentlength></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
    });
    ClientOptions options;
    options.timeouts.stall = std::chrono::seconds(30);
    options.timeouts.listing_rate_bytes = 1024;
    options.timeouts.listing_rate_window = std::chrono::seconds(1);
    auto client = client_for(server, options);
    auto listing = client.propfind("/Z", 1);
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ(listing->front().path, "/Z/a.txt");
}

// Whatever makes a listing unreadable, the text says which folder it was.
TEST(WebDavPropfind, ListingErrorsNameTheFolderListed) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        if (request.target.ends_with("204/")) {
            return ScriptedReply::respond(204, "No Content");
        }
        return ScriptedReply::respond(207, "Multi-Status", {},
                                      "<multistatus><response><href>/a</hrefx></response>");
    });
    auto client = client_for(server);
    auto broken = client.propfind("/Mon Drive/Projets", 1);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::Protocol);
    EXPECT_TRUE(broken.error().text().starts_with("liste de /Mon Drive/Projets : "))
        << broken.error().text();
    EXPECT_EQ(client.propfind("/Mon Drive/204", 1).error(),
              AppError::protocol(
                  "liste de /Mon Drive/204 : PROPFIND a répondu 204 No Content au lieu de 207"));
}

TEST(WebDavClient, DownloadStreamsIntoTheFileWithProgress) {
    const std::string content(100000, 'x');
    ScriptedHttpServer server(
        [&](const HttpRequest&) { return ScriptedReply::respond(200, "OK", {}, content); });
    auto client = client_for(server);
    test::TempDir dir;
    const auto target = dir.path() / "new" / "deep" / "f.bin";
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    auto written = client.download_to(
        "/f.bin", target, [&](auto done, auto total) { calls.emplace_back(done, total); });
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, content.size());
    EXPECT_EQ(read_bytes(target), content);
    ASSERT_FALSE(calls.empty());
    std::uint64_t previous = 0;
    for (const auto& [done, total] : calls) {
        EXPECT_GT(done, previous);
        EXPECT_EQ(total, content.size());
        previous = done;
    }
    EXPECT_EQ(calls.back().first, content.size());
}

TEST(WebDavClient, DownloadReplacesAnExistingFileAndHandlesEmptyAndUnsizedBodies) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        if (request.target == "/empty") {
            return ScriptedReply::respond(200, "OK");
        }
        // no Content-Length: the body ends when the connection closes
        return ScriptedReply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nunsized body");
    });
    auto client = client_for(server);
    test::TempDir dir;
    const auto target = dir.path() / "f";
    write_bytes(target, std::string(5000, 'o'));
    int calls = 0;
    auto empty = client.download_to("/empty", target, [&](auto, auto) { ++calls; });
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);

    std::optional<std::uint64_t> seen_total = 1;
    auto unsized =
        client.download_to("/unsized", target, [&](auto, auto total) { seen_total = total; });
    ASSERT_TRUE(unsized);
    EXPECT_EQ(read_bytes(target), "unsized body");
    EXPECT_EQ(seen_total, std::nullopt);
}

TEST(WebDavClient, DownloadFailuresKeepWhatWasWrittenOrTouchNothing) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        if (request.target == "/missing") {
            return ScriptedReply::respond(404, "Not Found");
        }
        return ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                                  std::string(300, 'p'));
    });
    auto client = client_for(server);
    test::TempDir dir;
    auto missing = client.download_to("/missing", dir.path() / "sub" / "m", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::not_found());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));

    auto dropped = client.download_to("/dropped", dir.path() / "d", {});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), AppError::network("request or response body error for url (" +
                                                 server.url() + "/dropped)"));
    EXPECT_EQ(read_bytes(dir.path() / "d"), std::string(300, 'p'));

    // a destination whose parent is a file cannot be created
    write_bytes(dir.path() / "plain", "x");
    auto blocked = client.download_to("/x", dir.path() / "plain" / "f", {});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(blocked.error().message().starts_with("création de " +
                                                      (dir.path() / "plain").string() + " : "))
        << blocked.error().message();
}

TEST(WebDavClient, UploadStreamsTheFileInSmallChunksWithItsLength) {
    test::TempDir dir;
    std::string content;
    for (int i = 0; i < 10000; ++i) {
        content += static_cast<char>('a' + i % 26);
    }
    write_bytes(dir.path() / "f", content);
    write_bytes(dir.path() / "empty", "");
    ScriptedHttpServer server(
        [](const HttpRequest&) { return ScriptedReply::respond(204, "No Content"); });
    auto client = client_for(server);
    std::vector<std::uint64_t> counts;
    ASSERT_TRUE(client.upload_from(dir.path() / "f", "/Zone/f é.txt", [&](auto read, auto length) {
        EXPECT_EQ(length, 10000u);
        counts.push_back(read);
    }));
    ASSERT_FALSE(counts.empty());
    std::uint64_t previous = 0;
    for (auto count : counts) {
        EXPECT_LE(count - previous, 4096u);
        EXPECT_GT(count, previous);
        previous = count;
    }
    EXPECT_EQ(counts.back(), 10000u);

    int empty_calls = 0;
    ASSERT_TRUE(
        client.upload_from(dir.path() / "empty", "/Zone/e", [&](auto, auto) { ++empty_calls; }));
    EXPECT_EQ(empty_calls, 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/Zone/f%20%C3%A9.txt");
    EXPECT_EQ(requests[0].header("Content-Length"), "10000");
    EXPECT_FALSE(requests[0].header("Transfer-Encoding"));
    EXPECT_EQ(requests[0].body, content);
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].body, "");
}

TEST(WebDavClient, UploadOfAMissingFileFailsBeforeSending) {
    ScriptedHttpServer server(
        [](const HttpRequest&) { return ScriptedReply::respond(201, "Created"); });
    auto client = client_for(server);
    test::TempDir dir;
    auto result = client.upload_from(dir.path() / "gone", "/x", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::other("lecture de " + (dir.path() / "gone").string() +
                                              " : No such file or directory"));
    EXPECT_EQ(server.connections(), 0);
}

TEST(WebDavClient, UploadRefusalsMapLikeAnyStatus) {
    test::TempDir dir;
    write_bytes(dir.path() / "f", "abc");
    ScriptedHttpServer server([](const HttpRequest& request) {
        return request.target == "/full" ? ScriptedReply::respond(507, "Insufficient Storage")
                                         : ScriptedReply::respond(409, "Conflict");
    });
    auto client = client_for(server);
    EXPECT_EQ(client.upload_from(dir.path() / "f", "/full", {}).error(),
              AppError::quota_exceeded());
    EXPECT_EQ(client.upload_from(dir.path() / "f", "/no/parent", {}).error(),
              AppError::missing_parent());
}

TEST(WebDavClient, MoveSendsTheFullDestinationAndTheOverwriteFlag) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        return request.header("Overwrite") == "F"
                   ? ScriptedReply::respond(412, "Precondition Failed")
                   : ScriptedReply::respond(201, "Created");
    });
    auto client = client_for(server);
    ASSERT_TRUE(client.move_entry("/Zone/a b.txt", "/Zone/c#d?.txt", true));
    auto refused = client.move_entry("/Zone/a", "/Zone/b", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::already_exists());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "MOVE");
    EXPECT_EQ(requests[0].target, "/Zone/a%20b.txt");
    EXPECT_EQ(requests[0].header("Destination"), server.url() + "/Zone/c%23d%3F.txt");
    EXPECT_EQ(requests[0].header("Overwrite"), "T");
    EXPECT_EQ(requests[1].header("Overwrite"), "F");
}

TEST(WebDavClient, OptionsAnswersTheFirstAllowHeaderWhenItIsPlainAscii) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        if (request.target == "/two") {
            return ScriptedReply::respond(200, "OK",
                                          {{"Allow", "GET,\tPROPFIND"}, {"Allow", "PUT"}});
        }
        if (request.target == "/bytes") {
            return ScriptedReply::respond(200, "OK", {{"Allow", "GET, PUT\xC3\xA9"}});
        }
        if (request.target == "/control") {
            return ScriptedReply::respond(200, "OK", {{"Allow", "GET\x01"}});
        }
        return ScriptedReply::respond(200, "OK");
    });
    auto client = client_for(server);
    EXPECT_EQ(*client.options("/two"), "GET,\tPROPFIND");
    EXPECT_EQ(*client.options("/bytes"), std::nullopt);
    EXPECT_EQ(*client.options("/control"), std::nullopt);
    EXPECT_EQ(*client.options("/none"), std::nullopt);
    EXPECT_EQ(server.requests()[0].method, "OPTIONS");
}

std::string listing(std::string_view folder) {
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
           "<d:response><d:href>" +
           std::string(folder) +
           "/</d:href><d:propstat><d:prop>"
           "<d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>"
           "<d:response><d:href>" +
           std::string(folder) +
           "/a.txt</d:href><d:propstat><d:prop>"
           "<d:getcontentlength>3</d:getcontentlength></d:prop></d:propstat></d:response>"
           "</d:multistatus>";
}

TEST(WebDavPropfind, SendsTheFixedRequestAndDropsTheFoldersOwnEntry) {
    ScriptedHttpServer server([](const HttpRequest&) {
        return ScriptedReply::respond(207, "Multi-Status",
                                      {{"Content-Type", "application/xml; charset=utf-8"}},
                                      listing("/Zone") + "");
    });
    auto client = client_for(server);
    for (std::string_view path : {"/Zone", "/Zone/"}) {
        auto entries = client.propfind(path, 1);
        ASSERT_TRUE(entries) << entries.error().message();
        ASSERT_EQ(entries->size(), 1u) << path;
        EXPECT_EQ((*entries)[0], (RemoteEntry{"/Zone/a.txt", "a.txt", false, 3, std::nullopt}));
    }
    auto depth0 = client.propfind("/Zone", 0);
    ASSERT_TRUE(depth0);
    EXPECT_EQ(depth0->size(), 2u);
    auto stat = client.stat("/Zone");
    ASSERT_TRUE(stat);
    ASSERT_TRUE(*stat);
    EXPECT_TRUE((*stat)->is_dir);
    EXPECT_TRUE(client.check());

    const auto requests = server.requests();
    EXPECT_EQ(requests[0].method, "PROPFIND");
    EXPECT_EQ(requests[0].header("Depth"), "1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(requests[0].body, kPropfindBody);
    EXPECT_EQ(requests[2].header("Depth"), "0");
    EXPECT_EQ(requests.back().target, "/");  // check asks about the root
    EXPECT_EQ(requests.back().header("Depth"), "0");
}

TEST(WebDavPropfind, SelfEntryNamedTwiceIsDroppedTwice) {
    ScriptedHttpServer server([](const HttpRequest&) {
        return ScriptedReply::respond(
            207, "Multi-Status", {},
            "<multistatus><response><href>/Z</href></response><response><href>/Z/b</href>"
            "</response><response><href>http://h/Z//</href></response></multistatus>");
    });
    auto client = client_for(server);
    auto entries = client.propfind("/Z", 1);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].path, "/Z/b");
}

TEST(WebDavPropfind, StatusesOtherThan207And200AreProtocolErrors) {
    ScriptedHttpServer server([](const HttpRequest& request) {
        std::string target = request.target;
        if (target.size() > 1 && target.ends_with('/')) {
            target.pop_back();  // a listing names its folder with the final "/"
        }
        if (target == "/ok200") {
            return ScriptedReply::respond(200, "OK", {}, listing("/ok200"));
        }
        if (target == "/empty") {
            return ScriptedReply::respond(207, "Multi-Status");
        }
        if (target == "/gone") {
            return ScriptedReply::respond(404, "Not Found");
        }
        return ScriptedReply::respond(std::stoi(target.substr(1)), "X");
    });
    auto client = client_for(server);
    auto ok = client.propfind("/ok200", 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1u);
    auto no_content = client.propfind("/204", 1);
    ASSERT_FALSE(no_content);
    EXPECT_EQ(
        no_content.error(),
        AppError::protocol("liste de /204 : PROPFIND a répondu 204 No Content au lieu de 207"));
    EXPECT_EQ(no_content.error().message(),
              "Réponse WebDAV illisible : liste de /204 : PROPFIND a répondu 204 No Content au "
              "lieu de 207");
    EXPECT_EQ(client.propfind("/201", 1).error(),
              AppError::protocol("liste de /201 : PROPFIND a répondu 201 Created au lieu de 207"));
    EXPECT_EQ(client.propfind("/gone", 1).error(), AppError::not_found());
    auto empty = client.stat("/empty");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    EXPECT_EQ(client.propfind("/299", 0).error(),
              AppError::protocol(
                  "liste de /299 : PROPFIND a répondu 299 <unknown status code> au lieu de 207"));
}

TEST(WebDavPropfind, DecodesTheBodyByCharsetAndByteOrderMark) {
    struct Row {
        std::string name;
        std::optional<std::string> content_type;
        std::string body;
        std::string expected_name;
    };
    auto doc = [](std::string_view name_bytes) {
        return "<multistatus><response><href>/x</href><prop><displayname>" +
               std::string(name_bytes) + "</displayname></prop></response></multistatus>";
    };
    auto utf16le = [](std::string_view ascii_with_e_acute) {
        std::string out = "\xFF\xFE";
        for (char c : ascii_with_e_acute) {
            out.push_back(c);
            out.push_back('\0');
        }
        return out;
    };
    const std::vector<Row> rows = {
        {"iso-8859-1 byte", "text/xml; charset=ISO-8859-1", doc("caf\xE9"), "café"},
        {"windows-1252 euro", "text/xml; charset=\"windows-1252\"", doc("\x80"), "€"},
        {"no charset means utf-8", "text/xml", doc("caf\xC3\xA9"), "café"},
        {"no header means utf-8", std::nullopt, doc("caf\xC3\xA9"), "café"},
        {"unknown label means utf-8", "text/xml; charset=bogus", doc("caf\xC3\xA9"), "café"},
        {"malformed utf-8 replaced", "text/xml; charset=utf-8", doc("caf\xE9"), "caf\xEF\xBF\xBD"},
        {"FF FE wins over the header", "text/xml; charset=ISO-8859-1", utf16le(doc("cafe")),
         "cafe"},
        {"utf-8 BOM", "text/xml; charset=ISO-8859-1", "\xEF\xBB\xBF" + doc("caf\xC3\xA9"), "café"},
    };
    std::string body;
    std::optional<std::string> content_type;
    ScriptedHttpServer server([&](const HttpRequest&) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (content_type) {
            headers.emplace_back("Content-Type", *content_type);
        }
        return ScriptedReply::respond(207, "Multi-Status", headers, body);
    });
    auto client = client_for(server);
    for (const Row& row : rows) {
        body = row.body;
        content_type = row.content_type;
        auto entries = client.propfind("/", 1);
        ASSERT_TRUE(entries) << row.name << ": " << entries.error().message();
        ASSERT_EQ(entries->size(), 1u) << row.name;
        EXPECT_EQ((*entries)[0].name, row.expected_name) << row.name;
    }
}

TEST(WebDavPropfind, CutBodiesAndDroppedConnections) {
    const std::string first = "<multistatus><response><href>/Z/a</href></response>";
    ScriptedHttpServer server([&](const HttpRequest& request) {
        if (request.target == "/after-tag/") {
            return ScriptedReply::respond(207, "Multi-Status", {}, first + "<response><href>/Z/b");
        }
        if (request.target == "/in-tag/") {
            return ScriptedReply::respond(207, "Multi-Status", {}, first + "<response><hr");
        }
        // a complete document, but the connection drops before the announced length
        const std::string doc = first + "</multistatus>";
        return ScriptedReply::raw("HTTP/1.1 207 Multi-Status\r\nContent-Length: " +
                                  std::to_string(doc.size() + 50) + "\r\n\r\n" + doc);
    });
    auto client = client_for(server);
    auto after_tag = client.propfind("/after-tag", 1);
    ASSERT_TRUE(after_tag);
    ASSERT_EQ(after_tag->size(), 1u);
    EXPECT_EQ((*after_tag)[0].path, "/Z/a");
    auto in_tag = client.propfind("/in-tag", 1);
    ASSERT_FALSE(in_tag);
    EXPECT_EQ(in_tag.error().kind(), ErrorKind::Protocol);
    auto dropped = client.propfind("/dropped", 1);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), AppError::network("request or response body error for url (" +
                                                 server.url() + "/dropped/)"));
}

// Resident memory of this process, in bytes, from /proc/self/status: the peak
// since the last reset, or the present size.
std::uint64_t resident(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(field.size())) * 1024;
        }
    }
    return 0;
}

// Answers that never end, as a broken or hostile server may send them: each
// must fail with Protocol, stop being read, and leave memory bounded.
TEST(WebDavPropfind, AListingWithoutEndFailsWithinAFixedMemoryBound) {
    struct Row {
        std::string name;
        std::string head;                                // first part of the body
        std::function<std::string(std::uint64_t)> unit;  // the n-th piece after it
        std::string failure;
    };
    const Row rows[] = {
        {"entries without end", "<D:multistatus xmlns:D=\"DAV:\">",
         [](std::uint64_t n) {
             return fmt::format("<D:response><D:href>/Z/f{}</D:href></D:response>", n);
         },
         "liste de /Z : liste trop longue : plus de 1000000 entrées"},
        {"an href without end", "<D:multistatus><D:response><D:href>/Z/",
         [](std::uint64_t) { return std::string(4096, 'h'); },
         "liste de /Z : balisage trop long : plus de 1048576 octets"},
        {"elements without end", "<D:multistatus>",
         [](std::uint64_t) { return std::string("<D:x/><D:y></D:y>"); },
         "liste de /Z : liste trop longue : plus de 268435456 octets"},
    };
    // Far past every bound: a reader without them would take it all in.
    constexpr std::uint64_t kGiveUpAfter = 640ULL << 20;
    for (const Row& row : rows) {
        std::atomic<std::uint64_t> sent{0};
        ScriptedHttpServer server([&](const HttpRequest&) {
            auto n = std::make_shared<std::uint64_t>(0);
            return ScriptedReply::stream(
                "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                "Connection: close\r\n\r\n" +
                    row.head,
                [&, n]() -> std::optional<std::string> {
                    if (sent >= kGiveUpAfter) {
                        return std::nullopt;
                    }
                    std::string piece;
                    while (piece.size() < 64 * 1024) {
                        piece += row.unit((*n)++);
                    }
                    sent += piece.size();
                    return piece;
                });
        });
        auto client = client_for(server);
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
        }
        const std::uint64_t before = resident("VmRSS:");
        auto listing = client.propfind("/Z", 1);
        const std::uint64_t peak = resident("VmHWM:");
        ASSERT_FALSE(listing) << row.name << ": " << listing->size() << " entries";
        EXPECT_EQ(listing.error().kind(), ErrorKind::Protocol) << row.name;
        EXPECT_EQ(listing.error().text(), row.failure) << row.name;
        EXPECT_LT(sent.load(), kGiveUpAfter) << row.name;
        EXPECT_LT(peak - before, 512ULL << 20)
            << row.name << ": " << ((peak - before) >> 20) << " MiB";
    }
}

TEST(WebDavClient, CopiesShareConnectionsAndWorkFromManyThreads) {
    ScriptedHttpServer server([](const HttpRequest&) {
        return ScriptedReply::raw(keep_alive(201, "Created"), ScriptedReply::After::KeepOpen);
    });
    auto client = client_for(server);
    for (int i = 0; i < 5; ++i) {
        WebDavClient copy = client;
        ASSERT_TRUE(copy.mkcol("/seq" + std::to_string(i)));
    }
    EXPECT_EQ(server.connections(), 1);  // one connection served every copy in turn

    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([copy = client, t, &ok] {
            for (int i = 0; i < 10; ++i) {
                if (copy.mkcol("/t" + std::to_string(t) + "/" + std::to_string(i))) {
                    ++ok;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ok.load(), 80);
    EXPECT_LE(server.connections(), 9);
}

}  // namespace
}  // namespace vantorel::webdav
