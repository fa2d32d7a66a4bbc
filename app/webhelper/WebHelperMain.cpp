/*
  ==============================================================================

   WebHelperMain.cpp
   pegelwerk-webhelper: the process that shows the page. It runs GTK 3 and
   WebKitGTK, plugs its web view into the program's window through XEmbed
   (the program creates the host window and passes its id), and talks to the
   program over one socket (see HelperProtocol.h):

   - page files are requested from the program through a custom URI scheme;
   - messages that the page posts to the bridge are handed on unchanged;
   - scripts sent by the program are evaluated and, when asked for, their
     result is sent back as JSON;
   - key presses with Ctrl or Alt are reported, since keys typed into the
     page never reach the program's own window.

   The helper ends when the socket closes and dies with the program.

   Usage: pegelwerk-webhelper --socket FD --xid WINDOW --parent PID --data FOLDER

  ==============================================================================
*/

#include "app/webhelper/HelperProtocol.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>

namespace proto = sysctl::helperprotocol;

namespace
{

// URI scheme under which page files are asked for: each load from it becomes a resourceRequest
// frame to the program.
constexpr const char* schemeName = "juce";
// Used both as the signal detail and as the registered handler name in createWebView; the two must
// match for page messages to arrive.
constexpr const char* messageHandlerName = "__pegelwerk__";

struct Helper
{
    int socketFd = -1;
    unsigned long hostWindow = 0;
    std::string dataFolder;

    proto::FrameAssembler incoming;
    std::deque<std::string> outgoing;
    // Bytes of the front frame already sent: a 100-byte frame of which send took 60 leaves 60
    // here, and the next send starts at byte 60 with 40 left.
    size_t outgoingOffset = 0;
    // Id of the G_IO_OUT watch, 0 when there is none; after flushOutgoing it is nonzero exactly
    // when frames are waiting.
    guint writeWatch = 0;

    WebKitWebView* webView = nullptr;
    GtkWidget* plug = nullptr;
    // A navigate that arrives before configure; only the latest is kept, and it is loaded once the
    // view exists.
    std::string pendingUrl;

    uint32_t nextRequestId = 1;
    // Requests waiting for a resourceReply, each holding a reference taken in onResourceRequest;
    // ids start at 1.
    std::map<uint32_t, WebKitURISchemeRequest*> pendingRequests;
};

// Most GLib callbacks below are registered without user data, so they reach the state through this
// one global.
Helper helper;

//==============================================================================
gboolean onWritable (gint, GIOCondition, gpointer);

// Sends without blocking until the queue is empty or the socket is full, then adds or removes the
// write watch to match. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE
// that would end the helper.
void flushOutgoing()
{
    while (! helper.outgoing.empty())
    {
        const auto& frame = helper.outgoing.front();
        const auto remaining = frame.size() - helper.outgoingOffset;
        const auto written = send (helper.socketFd, frame.data() + helper.outgoingOffset, remaining,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;

            helper.outgoing.clear(); // the program is gone; the read side will notice
            helper.outgoingOffset = 0;
            break;
        }

        helper.outgoingOffset += (size_t) written;

        if (helper.outgoingOffset == frame.size())
        {
            helper.outgoing.pop_front();
            helper.outgoingOffset = 0;
        }
    }

    if (helper.outgoing.empty() && helper.writeWatch != 0)
    {
        g_source_remove (helper.writeWatch);
        helper.writeWatch = 0;
    }
    else if (! helper.outgoing.empty() && helper.writeWatch == 0)
    {
        helper.writeWatch = g_unix_fd_add (helper.socketFd, G_IO_OUT, onWritable, nullptr);
    }
}

gboolean onWritable (gint, GIOCondition, gpointer)
{
    helper.writeWatch = 0; // returning FALSE removes this source; flushOutgoing adds a new one if needed
    flushOutgoing();
    return G_SOURCE_REMOVE;
}

void sendFrame (std::string frame)
{
    helper.outgoing.push_back (std::move (frame));
    flushOutgoing();
}

//==============================================================================
void onResourceRequest (WebKitURISchemeRequest* request, gpointer)
{
    const auto id = helper.nextRequestId++;
    // The reference keeps the request alive after this callback returns, until
    // answerResourceRequest finishes it or main drops it at exit.
    helper.pendingRequests[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));

    const char* path = webkit_uri_scheme_request_get_path (request);
    sendFrame (proto::FrameWriter (proto::resourceRequest).u32 (id).text (path != nullptr ? path : "/").finish());
}

// An id that is unknown or already answered is ignored, so a duplicate reply does nothing. Only
// status 200 delivers a body; any other status, 404 or 500 alike, fails the load as not found.
void answerResourceRequest (uint32_t id, uint32_t status, const std::string& mimeType, std::string&& bytes)
{
    auto it = helper.pendingRequests.find (id);
    if (it == helper.pendingRequests.end())
        return;

    auto* request = it->second;
    helper.pendingRequests.erase (it);

    if (status == 200)
    {
        // The body moves into a heap string that the GBytes owns and deletes when its last
        // reference goes, so it is not copied again.
        auto* stored = new std::string (std::move (bytes));
        GBytes* data = g_bytes_new_with_free_func (stored->data(), stored->size(),
                                                   [] (gpointer p) { delete static_cast<std::string*> (p); },
                                                   stored);
        GInputStream* stream = g_memory_input_stream_new_from_bytes (data);
        auto* response = webkit_uri_scheme_response_new (stream, (gint64) g_bytes_get_size (data));

        if (! mimeType.empty())
            webkit_uri_scheme_response_set_content_type (response, mimeType.c_str());

        webkit_uri_scheme_response_set_status (response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response (request, response);

        g_object_unref (response);
        g_object_unref (stream);
        g_bytes_unref (data);
    }
    else
    {
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
    }

    g_object_unref (request);
}

//==============================================================================
void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);

    // Only strings are handed on: a page that posts an object instead of a JSON text sends
    // nothing.
    if (! jsc_value_is_string (value))
        return;

    gchar* text = jsc_value_to_string (value);
    sendFrame (proto::FrameWriter (proto::pageMessage).text (text != nullptr ? text : "").finish());
    g_free (text);
}

void onEvaluated (GObject* source, GAsyncResult* result, gpointer userData)
{
    // The id travels in the callback's user data; 0 means the program wants no result, so the
    // value and error are only freed.
    const auto id = GPOINTER_TO_UINT (userData);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, &error);

    if (id == 0)
    {
        if (error != nullptr)
            g_error_free (error);
        if (value != nullptr)
            g_object_unref (value);
        return;
    }

    proto::FrameWriter frame (proto::evaluationResult);
    frame.u32 (id);

    // A failed evaluation carries the error's message, or a fixed text when there is none. A value
    // that cannot be turned into JSON is reported as undefined rather than as an error.
    if (value == nullptr)
    {
        frame.u32 (proto::resultError).text (error != nullptr ? error->message : "evaluation failed");
    }
    else if (jsc_value_is_undefined (value))
    {
        frame.u32 (proto::resultUndefined).text ("");
    }
    else
    {
        gchar* json = jsc_value_to_json (value, 0);

        if (json != nullptr)
            frame.u32 (proto::resultJson).text (json);
        else
            frame.u32 (proto::resultUndefined).text ("");

        g_free (json);
    }

    if (error != nullptr)
        g_error_free (error);
    if (value != nullptr)
        g_object_unref (value);

    sendFrame (frame.finish());
}

void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;

    // Focus goes to the view on each finished load, so keys reach the new page without a click.
    gtk_widget_grab_focus (GTK_WIDGET (view));
    const char* uri = webkit_web_view_get_uri (view);
    sendFrame (proto::FrameWriter (proto::loadFinished).text (uri != nullptr ? uri : "").finish());
}

gboolean onWebProcessTerminated (WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer)
{
    // A crashed or killed web process is answered with a reload of the same page; FALSE lets other
    // handlers of the signal run.
    webkit_web_view_reload (view);
    return FALSE;
}

gboolean onKeyPress (GtkWidget*, GdkEventKey* event, gpointer)
{
    // The default modifier mask drops lock keys such as Caps Lock and Num Lock, so they neither
    // trigger nor block a report.
    const auto state = event->state & gtk_accelerator_get_default_mod_mask();

    if ((state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) == 0)
        return FALSE; // plain typing stays with the page

    uint32_t modifiers = 0;
    if ((state & GDK_SHIFT_MASK) != 0)   modifiers |= proto::shiftModifier;
    if ((state & GDK_CONTROL_MASK) != 0) modifiers |= proto::ctrlModifier;
    if ((state & GDK_MOD1_MASK) != 0)    modifiers |= proto::altModifier;

    // Ctrl+Shift+S: the key value is lowered to s, giving character 0x73 and modifiers 1 | 2 = 3.
    // A key with no character, such as F5, gives 0 and is known by its key code alone.
    const auto character = gdk_keyval_to_unicode (gdk_keyval_to_lower (event->keyval));
    sendFrame (proto::FrameWriter (proto::keyPressed).u32 (character).u32 (event->keyval).u32 (modifiers).finish());
    return FALSE; // the page still gets the key
}

//==============================================================================
void createWebView (const std::string& userScript, uint32_t argb)
{
    // Page storage and cache go to two folders under the data folder given on the command line.
    const auto data = helper.dataFolder + "/data";
    const auto cache = helper.dataFolder + "/cache";

    auto* manager = webkit_website_data_manager_new ("base-data-directory", data.c_str(),
                                                     "base-cache-directory", cache.c_str(),
                                                     nullptr);
    auto* context = webkit_web_context_new_with_website_data_manager (manager);
    webkit_web_context_set_cache_model (context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme (context, schemeName, onResourceRequest, nullptr, nullptr);

    auto* security = webkit_web_context_get_security_manager (context);
    // Pages under the juce scheme count as a secure context and may take part in CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure (security, schemeName);
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, schemeName);

    auto* content = webkit_user_content_manager_new();
    g_signal_connect (content, (std::string ("script-message-received::") + messageHandlerName).c_str(),
                      G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (content, messageHandlerName);

    // Injected into the top frame at document start, so it runs before the page's own scripts on
    // every load.
    auto* script = webkit_user_script_new (userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);

    helper.webView = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                                    "web-context", context,
                                                    "user-content-manager", content,
                                                    nullptr));
    g_object_unref (manager);

    auto* settings = webkit_web_view_get_settings (helper.webView);
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures (settings, FALSE);

    // ARGB unpacked into GdkRGBA fractions: 0xff202020 gives red, green and blue of 32/255 (about
    // 0.125) and alpha 1.
    GdkRGBA colour { ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                     (argb & 0xff) / 255.0, ((argb >> 24) & 0xff) / 255.0 };
    webkit_web_view_set_background_color (helper.webView, &colour);

    g_signal_connect (helper.webView, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (helper.webView, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);
    g_signal_connect (helper.webView, "key-press-event", G_CALLBACK (onKeyPress), nullptr);

    // The plug embeds itself in the host window by XEmbed; when the plug is destroyed, the main
    // loop ends.
    helper.plug = gtk_plug_new ((Window) helper.hostWindow);
    g_signal_connect (helper.plug, "destroy", G_CALLBACK (gtk_main_quit), nullptr);
    gtk_container_add (GTK_CONTAINER (helper.plug), GTK_WIDGET (helper.webView));
    gtk_widget_show_all (helper.plug);
    gtk_widget_grab_focus (GTK_WIDGET (helper.webView));

    if (! helper.pendingUrl.empty())
        webkit_web_view_load_uri (helper.webView, helper.pendingUrl.c_str());
}

void handleFrame (const std::string& frame)
{
    // The frame is never empty, since the assembler rejects a zero length. Fields are read in
    // order; a frame cut short fails a read and is ignored, as is an unknown type.
    const auto type = frame[0];
    proto::FieldReader fields (std::string_view (frame).substr (1));

    switch (type)
    {
        case proto::configure:
        {
            std::string userScript;
            uint32_t colour = 0xffffffff;
            if (fields.text (userScript) && fields.u32 (colour) && helper.webView == nullptr)
                createWebView (userScript, colour);
            break;
        }

        case proto::navigate:
        {
            std::string url;
            if (! fields.text (url))
                break;

            if (helper.webView != nullptr)
                webkit_web_view_load_uri (helper.webView, url.c_str());
            else
                helper.pendingUrl = url;
            break;
        }

        case proto::evaluate:
        {
            uint32_t id = 0;
            std::string script;
            if (! fields.u32 (id) || ! fields.text (script))
                break;

            if (helper.webView != nullptr)
            {
                // The script's length is passed, so it need not end in NUL; the id rides in the
                // callback's user data.
                webkit_web_view_evaluate_javascript (helper.webView, script.data(), (gssize) script.size(),
                                                     nullptr, nullptr, nullptr, onEvaluated, GUINT_TO_POINTER (id));
            }
            else if (id != 0)
            {
                // Without a view a wanted result is still answered, so this id gets a reply.
                sendFrame (proto::FrameWriter (proto::evaluationResult).u32 (id)
                               .u32 (proto::resultError).text ("no page").finish());
            }
            break;
        }

        case proto::resourceReply:
        {
            uint32_t id = 0, status = 0;
            std::string mimeType, bytes;
            if (fields.u32 (id) && fields.u32 (status) && fields.text (mimeType) && fields.text (bytes))
                answerResourceRequest (id, status, mimeType, std::move (bytes));
            break;
        }

        case proto::focus:
            if (helper.webView != nullptr)
                gtk_widget_grab_focus (GTK_WIDGET (helper.webView));
            break;

        default:
            break;
    }
}

// Reads until the socket is empty, because the watch reports readiness, not how much arrived;
// every whole frame is handled before the next recv.
gboolean onReadable (gint fd, GIOCondition condition, gpointer)
{
    char buffer[65536];

    for (;;)
    {
        const auto count = recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);

        if (count > 0)
        {
            helper.incoming.append (buffer, (size_t) count);

            while (auto frame = helper.incoming.next())
                handleFrame (*frame);

            // A bad length means the stream can no longer be split into frames, so the helper
            // ends.
            if (helper.incoming.corrupt)
            {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }

            continue;
        }

        if (count < 0 && errno == EINTR)
            continue;

        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;

        gtk_main_quit(); // end of stream or error: the program has gone
        return G_SOURCE_REMOVE;
    }

    // Hang-up and errors are acted on only after the reads above, so frames sent just before the
    // program closed the socket are still handled.
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0)
    {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }

    return G_SOURCE_CONTINUE;
}

// Reads name-value pairs; an unknown name fails. An option left without a value at the end is not
// read. All four must end up set, and the parent id must be positive.
bool parseArguments (int argc, char** argv, pid_t& parent)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const char* value = argv[i + 1];

        if (name == "--socket")       helper.socketFd = std::atoi (value);
        else if (name == "--xid")     helper.hostWindow = std::strtoul (value, nullptr, 10);
        else if (name == "--parent")  parent = (pid_t) std::atol (value);
        else if (name == "--data")    helper.dataFolder = value;
        else                          return false;
    }

    return helper.socketFd >= 0 && helper.hostWindow != 0 && parent > 0 && ! helper.dataFolder.empty();
}

} // namespace

// Exit codes: 2 for bad arguments, 1 when the parent has already gone, 0 after the main loop ends.
int main (int argc, char** argv)
{
    pid_t parent = 0;

    if (! parseArguments (argc, argv, parent))
    {
        std::fprintf (stderr, "usage: pegelwerk-webhelper --socket FD --xid WINDOW --parent PID --data FOLDER\n");
        return 2;
    }

    // Die with the program, also when it is killed; a parent that is already gone ends us now.
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is set before this check, so a parent that dies after it still takes the
    // helper along; one that died before shows as a different parent id.
    if (getppid() != parent)
        return 1;

    // Nonblocking, so a send or recv never stalls the main loop; close-on-exec, so processes that
    // the helper or WebKit start do not inherit the socket.
    fcntl (helper.socketFd, F_SETFL, fcntl (helper.socketFd, F_GETFL) | O_NONBLOCK);
    fcntl (helper.socketFd, F_SETFD, FD_CLOEXEC);

    gdk_set_allowed_backends ("x11"); // GtkPlug exists only on X11
    gtk_init (&argc, &argv);

    g_unix_fd_add (helper.socketFd, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, nullptr);
    gtk_main();

    // Requests the program never answered hold the last references taken in onResourceRequest.
    for (auto& [id, request] : helper.pendingRequests)
        g_object_unref (request);

    helper.pendingRequests.clear();
    close (helper.socketFd);
    return 0;
}
