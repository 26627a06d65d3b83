// The program's own scheme: the embedded pages, served with their headers.

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/application_impl.hpp"
#include "shell/assets.hpp"

namespace vantorel::shell {

void Application::Impl::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto& context = impl->app->context();
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto served =
        serve_asset(context.assets, context.config.security_policy, path != nullptr ? path : "");
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable : %s",
                                    path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes are static data of the program: the stream borrows them.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        served->bytes.data(), static_cast<gssize>(served->bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served->bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response knew: they carry the type as well.
    soup_message_headers_set_content_type(headers, served->mime_type.c_str(), nullptr);
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace vantorel::shell
