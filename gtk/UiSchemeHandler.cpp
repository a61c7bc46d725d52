// The "qvsyncui" scheme of the web context (see UiSchemeHandler.h).
#include "gtk/UiSchemeHandler.h"

#include <cstdio>

#include "http/HtmlUIStorage.h"
#include "http/UiSchemeRequest.h"

namespace {

// Runs for each qvsyncui request: any status from AnswerUiSchemeRequest other than 200 becomes the
// scheme domain's code 404 with the URI as its message, so WebKit sees a failed load rather than a
// page.
void answer(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  UiSchemeAnswer found;
  AnswerUiSchemeRequest(HtmlUIStorage::GetInstance(), uri, &found);
  if (found.status != 200) {
    GError* error = g_error_new(UiSchemeErrorQuark(), 404, "%s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the bytes stay valid after `found` goes out of scope; the
  // stream and the response take their own references, which is why all three local references are
  // dropped once the request is finished.
  size_t size = static_cast<size_t>(found.body.size());
  GBytes* bytes = g_bytes_new(found.body.begin(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, found.content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // 24 bytes hold the 20 digits of the largest 64-bit size plus the terminator.
  char length[24];
  snprintf(length, sizeof length, "%zu", size);
  soup_message_headers_append(headers, "Content-Type", found.content_type);
  soup_message_headers_append(headers, "Content-Length", length);
  soup_message_headers_append(headers, "Content-Encoding", "UTF-8");
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

GQuark UiSchemeErrorQuark() { return g_quark_from_static_string("qvsyncui"); }

void RegisterUiScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "qvsyncui", answer, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_local(webkit_web_context_get_security_manager(context), "qvsyncui");
}
