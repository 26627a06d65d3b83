/*
 * Builds a WebDAV PROPFIND body by string concatenation, one response element per item, and wraps
 * it in a complete 207 reply with an XML content type.
 */
#include "support/multistatus.hpp"

namespace vantorel::test {

ScriptedReply multistatus(const std::vector<DavItem>& items) {
    std::string body = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
    for (const auto& item : items) {
        body += "<D:response><D:href>" + item.href + "</D:href><D:propstat><D:prop>";
        // A directory gets a collection resourcetype and no length. A file gets an empty
        // resourcetype plus its size: 12 becomes <D:getcontentlength>12</D:getcontentlength>.
        if (item.is_dir) {
            body += "<D:resourcetype><D:collection/></D:resourcetype>";
        } else {
            body += "<D:resourcetype/><D:getcontentlength>" + std::to_string(item.size) +
                    "</D:getcontentlength>";
        }
        // An empty string leaves the property out entirely.
        if (!item.modified.empty()) {
            body += "<D:getlastmodified>" + item.modified + "</D:getlastmodified>";
        }
        if (!item.display.empty()) {
            body += "<D:displayname>" + item.display + "</D:displayname>";
        }
        if (!item.etag.empty()) {
            body += "<D:getetag>" + item.etag + "</D:getetag>";
        }
        body += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    }
    body += "</D:multistatus>";
    return ScriptedReply::respond(207, "Multi-Status",
                                  {{"Content-Type", "application/xml; charset=utf-8"}}, body);
}

}  // namespace vantorel::test
