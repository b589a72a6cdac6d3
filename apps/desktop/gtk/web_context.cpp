#include "apps/desktop/gtk/web_context.hpp"

#include <memory>
#include <string>

#include "apps/desktop/gtk/page_message.hpp"
#include "apps/desktop/shell/assets.hpp"

namespace vx::desktop::gtk {
namespace {

void fail_request(WebKitURISchemeRequest* request, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Each request decompresses its file anew; the program holds only the compressed table.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_origin(uri)) {
        fail_request(request, "no such page");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset = lookup_asset(path ? path : "");
    if (!asset) {
        fail_request(request, "no such page file");
        return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    const std::string media_type(asset->media_type);
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

WebKitWebContext* make_web_context() {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    const std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve_page_file, nullptr, nullptr);
    // The page's module script is loaded with the crossorigin attribute, which needs a scheme that
    // takes part in CORS; secure so that the page counts as a secure context.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    auto* holder = new std::function<WebKitWebView*()>(std::move(main_view));
    g_signal_connect_data(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
            WebKitApplicationInfo* info = webkit_application_info_new();
            webkit_application_info_set_name(info, "vexorandel-desktop");
            webkit_application_info_set_version(info, 0, 1, 0);
            webkit_automation_session_set_application_info(session, info);
            webkit_application_info_unref(info);
            // Every session starts on the main window; the other windows are listed because
            // their views are controlled by automation too.
            g_signal_connect(session, "create-web-view",
                             G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                 return (*static_cast<std::function<WebKitWebView*()>*>(data))();
                             }),
                             data);
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<std::function<WebKitWebView*()>*>(data); },
        GConnectFlags{});
}

}  // namespace vx::desktop::gtk
