// The only file that sees GTK and WebKit: the window, its web view, the URI
// scheme, the script bridge, the page's emitter and the GTK dialogs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// WebKitGTK 2.40 answers a script message with a reply; before it, the
// bridge's call ids are answered by evaluated script.
#ifndef ZARP_WEBKIT_REPLIES
#define ZARP_WEBKIT_REPLIES WEBKIT_CHECK_VERSION(2, 40, 0)
#endif

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/shell/front_door.h"
#include "desktop/app/src/window/window.h"

namespace zarp::desktop::window {

namespace gtk_detail {

// The scheme that open registers for serve_request. The pattern for the bridge script and the
// signal details in open spell the same word out as literals, so a change here must be made there
// too.
constexpr const char* kScheme = "zarp";
constexpr const char* kMessageHandler = "zarp";

// Work handed to the GTK main context from any thread, run there in the
// order it was handed over.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Callable from any thread, the main thread included; the job is never run inside this call.
  // Three posts before the main loop turns attach one source, and drain then runs all three in a
  // row.
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A source that has not drained yet will take this job along with the earlier ones.
    if (scheduled_) return;
    scheduled_ = true;
    // An idle source attached to the main context, never
    // g_main_context_invoke: that runs the job on the calling thread itself
    // whenever the main context is not acquired at that moment (or the caller
    // is the main thread, ahead of the jobs queued before it).
    auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
    // The source gets its own heap-allocated shared_ptr, so the queue lives until the source is
    // destroyed, even if every other owner has gone by then.
    GSource* source = g_idle_source_new();
    // An idle source starts at a lower priority, where a steady flow of other events could hold
    // the jobs back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainQueue::drain, self, &MainQueue::release);
    g_source_attach(source, g_main_context_default());
    // The context holds its own reference from the attach on, so this drops only the one from
    // g_idle_source_new.
    g_source_unref(source);
  }

 private:
  static gboolean drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      // The jobs are taken out under the lock but run without it. A job may therefore post again;
      // running it with the mutex held would deadlock there.
      batch.swap(self->jobs_);
      // Cleared under the same lock as the swap: a job posted after this point finds false and
      // attaches a new source. Cleared later, such a job could be left in the deque with no source
      // to run it.
      self->scheduled_ = false;
    }
    for (auto& job : batch) job();
    // Removing the source also calls release, which frees the shared_ptr that post allocated.
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

// A reference to a GObject that may be dropped on any thread: the unref is
// handed to the main context.
template <class T>
class MainThreadRef {
 public:
  // Takes over a reference that the caller already holds; it adds none itself, so the caller must
  // take one first.
  MainThreadRef(std::shared_ptr<MainQueue> queue, T* object) : queue_(std::move(queue)), object_(object) {}
  MainThreadRef(const MainThreadRef&) = delete;
  MainThreadRef& operator=(const MainThreadRef&) = delete;
  ~MainThreadRef() {
    if (!object_) return;
    // The job runs after this object has been destroyed, so it captures the bare pointer and not
    // `this`.
    T* object = object_;
    queue_->post([object] { release(object); });
  }
  T* get() const { return object_; }

 private:
  // The overload picks the matching unref: a reply is a counted structure with functions of its
  // own, not a GObject. Another T needs an overload here.
  static void release(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
  static void release(JSCValue* value) { g_object_unref(value); }
  std::shared_ptr<MainQueue> queue_;
  T* object_;
};

// A script call that puts a JSON text among the arguments: JSON is a
// JavaScript expression as it stands.
std::string bridge_call(std::string_view function, std::string_view first, std::string_view second) {
  // For "emit", "\"saved\"" and "{\"n\":3}" the script ends in .emit("saved",{"n":3}); and both
  // arguments go in unescaped, so callers must pass valid JSON. The && makes the script do nothing
  // in a page that has no bridge.
  std::string script = "window.__ZARP_BRIDGE__ && window.__ZARP_BRIDGE__.";
  script.append(function).append("(").append(first).append(",").append(second).append(");");
  return script;
}

}  // namespace gtk_detail

using namespace gtk_detail;

// The state that the window, its callbacks and other threads share. Signal handlers get it as a
// bare pointer, while queued evaluations and waiting dialogs hold a shared_ptr, so it can outlive
// the WindowFrontDoor. view and window become null when the window is destroyed, and code on the
// main thread tests them before use.
struct WindowFrontDoor::Impl : std::enable_shared_from_this<WindowFrontDoor::Impl> {
  // Shared on its own, because answers and MainThreadRef objects may still need to post after Impl
  // has gone.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  // Read on any thread; changed on the main thread only.
  std::atomic<bool> view_alive{false};
  // Calls and channels remember the number they started under and compare it later. With the count
  // at 4, a navigation makes it 5, and whatever still carries 4 is dropped.
  std::atomic<uint64_t> generation{0};  // one per page committed
  // Null until open stores the listeners of the shell's app; the pointer is borrowed.
  std::atomic<shell::EventListeners*> listeners{nullptr};

  // Main thread only.
  shell::Shell* shell = nullptr;
  const AssetTable* assets = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::function<void()> on_closed;
  // Counts finished loads, whereas generation counts commits, so the two can differ while a page
  // is still loading.
  int loaded = 0;
  int refused = 0;

  std::shared_ptr<Emitter> emitter;
  std::shared_ptr<shell::Dialogs> dialogs;

  // Evaluates `script` in the current page, if it is still `page`.
  void evaluate(std::string script, std::optional<uint64_t> page) {
    // The test runs inside the job because the page may change between the post and the run.
    // Without a page number the script goes to whichever page is current by then.
    queue->post([self = shared_from_this(), script = std::move(script), page] {
      if (!self->view || (page && *page != self->generation.load())) return;
#if ZARP_WEBKIT_REPLIES
      // No callback is given, so an exception thrown by the script is not reported to the sender.
      webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
#else
      webkit_web_view_run_javascript(self->view, script.c_str(), nullptr, nullptr, nullptr);
#endif
    });
  }

  // Answers a call of the page, on the main thread, while the page is the
  // one that made it.
  using PageAnswer = std::function<void(Impl& page, const std::string& envelope)>;
  // answer_on_main runs at most once per answer, and not at all when the page has changed or the
  // window has closed in the meantime.
  void on_message(JSCValue* value, PageAnswer answer_on_main);
  shell::Invocation invocation_of(const json::Value& message, shell::InvocationArgs arguments, uint64_t page);
};

namespace {

class PageEmitter final : public Emitter {
 public:
  // Impl owns the emitter, so a shared_ptr back to it would form a cycle and neither would be
  // freed.
  explicit PageEmitter(std::weak_ptr<WindowFrontDoor::Impl> impl) : impl_(std::move(impl)) {}
  // Every emission reaches the page's listeners of its event, whatever its
  // target label; an event nobody listens to is not sent at all.
  Result<void, std::string> emit_to(std::string_view, std::string_view event, std::string_view json) override {
    auto impl = impl_.lock();
    // An error here means that the window is closed or was never opened; an event without
    // listeners counts as success.
    if (!impl || !impl->view_alive.load()) return Err{std::string("the window has gone")};
    shell::EventListeners* listeners = impl->listeners.load();
    if (!listeners || !listeners->listened(event)) return {};
    // The event name is turned into a JSON string, which quotes and escapes it for the script,
    // while `json` must already be JSON text. With no page number given, an emission queued during
    // a navigation reaches the new page.
    impl->evaluate(bridge_call("emit", json::to_compact(json::Value(std::string(event))), json), std::nullopt);
    return {};
  }

 private:
  std::weak_ptr<WindowFrontDoor::Impl> impl_;
};

// GTK's dialogs, shown on the main thread for a caller on any other thread,
// which waits for the answer.
class GtkDialogs final : public shell::Dialogs {
 public:
  explicit GtkDialogs(std::weak_ptr<WindowFrontDoor::Impl> impl) : impl_(std::move(impl)) {}

  std::optional<std::filesystem::path> pick_folder(std::string_view title,
                                                   const std::optional<std::filesystem::path>& dir) override {
    return pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, dir);
  }
  std::optional<std::filesystem::path> pick_file(std::string_view title,
                                                 const std::optional<std::filesystem::path>& dir) override {
    return pick(GTK_FILE_CHOOSER_ACTION_OPEN, title, dir);
  }
  void message(std::string_view title, std::string_view text) override {
    (void)ask(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text);
  }
  bool confirm(std::string_view title, std::string_view text) override {
    // Closing the dialog by other means gives another response code, which counts as no.
    return ask(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text) == GTK_RESPONSE_OK;
  }

 private:
  // Runs `show` on the main thread; it answers through the promise it gets.
  template <class T>
  T on_main(std::function<void(std::shared_ptr<std::promise<T>>, GtkWindow* parent)> show, T cancelled) {
    auto impl = impl_.lock();
    // The thread that runs the main loop gets `cancelled` at once. If it waited below, the job
    // that shows the dialog could never run, and the wait would not end.
    if (!impl || g_main_context_is_owner(g_main_context_default())) return cancelled;
    auto answer = std::make_shared<std::promise<T>>();
    auto got = answer->get_future();
    // The job holds Impl strongly, so the state stays valid from the post until the dialog has
    // been shown.
    impl->queue->post([impl, show = std::move(show), answer, cancelled] {
      // The window may have closed while the job was queued; the caller is still waiting, so the
      // promise must be answered here too.
      if (!impl->window) return answer->set_value(cancelled);
      show(answer, GTK_WINDOW(impl->window));
    });
    // Blocks the calling thread until the user answers, with no timeout, and needs the main loop
    // to be running.
    return got.get();
  }

  std::optional<std::filesystem::path> pick(GtkFileChooserAction action, std::string_view title,
                                            const std::optional<std::filesystem::path>& dir) {
    using Answer = std::optional<std::filesystem::path>;
    // A string_view need not end in a zero byte, which the C functions of GTK expect, so the title
    // is copied.
    std::string t(title);
    return on_main<Answer>(
        [t, action, dir](std::shared_ptr<std::promise<Answer>> answer, GtkWindow* parent) {
          GtkFileChooserNative* chooser = gtk_file_chooser_native_new(t.c_str(), parent, action, nullptr, nullptr);
          if (dir) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir->c_str());
          gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
          // A C callback carries only one pointer, so the promise travels as a heap-allocated
          // shared_ptr, which the closure's destroy function deletes.
          auto* held = new std::shared_ptr<std::promise<Answer>>(std::move(answer));
          g_signal_connect_data(
              chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto& promise = *static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
                Answer picked;
                // Every other response, such as cancel, leaves `picked` empty, which the caller
                // sees as nullopt.
                if (response == GTK_RESPONSE_ACCEPT) {
                  // The name is null when the choice has no local path; otherwise it is ours to
                  // free.
                  if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    picked = std::filesystem::path(name);
                    g_free(name);
                  }
                }
                promise->set_value(std::move(picked));
                // Drops the reference from gtk_file_chooser_native_new, which had to last until
                // the response because showing the dialog does not wait.
                g_object_unref(d);
              }),
              held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<Answer>>*>(data); },
              GConnectFlags(0));
          gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        },
        std::nullopt);
  }

  // Returns a GTK response code; on the main thread, or without a window, it is
  // GTK_RESPONSE_CANCEL and no dialog is shown.
  int ask(GtkMessageType type, GtkButtonsType buttons, std::string_view title, std::string_view text) {
    std::string t(title), m(text);
    return on_main<int>(
        [type, buttons, t, m](std::shared_ptr<std::promise<int>> answer, GtkWindow* parent) {
          // The text goes in as an argument of "%s", so a percent sign in it is not read as a
          // format.
          GtkWidget* dialog = gtk_message_dialog_new(
              parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons, "%s", m.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
          // Answered once: by the response, or as cancelled when the dialog
          // goes with its window.
          struct Once {
            std::shared_ptr<std::promise<int>> promise;
            bool done = false;
            void answer(int response) {
              // A promise throws when it is set twice, and a normal answer passes here twice: the
              // response handler answers and then destroys the dialog, whose "destroy" handler
              // answers again with cancel.
              if (done) return;
              done = true;
              promise->set_value(response);
            }
          };
          auto* once = new Once{std::move(answer)};
          // This handler only borrows `once`; the "destroy" connection below owns it and frees it
          // together with its closure.
          g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             static_cast<Once*>(data)->answer(response);
                             gtk_widget_destroy(GTK_WIDGET(d));
                           }),
                           once);
          g_signal_connect_data(
              dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                static_cast<Once*>(data)->answer(GTK_RESPONSE_CANCEL);
              }),
              once, +[](gpointer data, GClosure*) { delete static_cast<Once*>(data); }, GConnectFlags(0));
          gtk_widget_show(dialog);
        },
        GTK_RESPONSE_CANCEL);
  }

  std::weak_ptr<WindowFrontDoor::Impl> impl_;
};

// Runs for each request to the scheme. An answer starts as a 404 and becomes a file only when the
// URL's origin is ours and the path is a key of the table; both cases leave through the same code
// and so carry the same policy header.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse answer;
  if (page_origin(uri) == shell::kLocalOrigin && path) answer = serve_asset(*assets, path);
  // g_bytes_new copies the body. That is needed because WebKit reads the stream after this
  // function has returned and `answer` is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  // A 404 has no content type, so none is set for it.
  if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  // The response takes ownership of the headers, so they are not released below, unlike the
  // stream, the bytes and the response.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default
// handling, which is how our own pages go through. Decisions about responses are not examined.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* impl = static_cast<WindowFrontDoor::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Our own pages only, and in this window only.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || page_origin(uri) != shell::kLocalOrigin) {
    // Counted for navigations_refused, with refused new windows included.
    ++impl->refused;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WindowFrontDoor::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: what was meant for the old one is dropped, and its
    // listeners went with it.
    impl->generation.fetch_add(1);
    if (shell::EventListeners* listeners = impl->listeners.load()) listeners->clear();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    ++impl->loaded;
  }
}

#if ZARP_WEBKIT_REPLIES
// The message's reply answers the call: the page's postMessage returns the
// promise that it settles.
gboolean message_received(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<WindowFrontDoor::Impl*>(data);
  // WebKit's own references end with this signal, but a command may answer much later, so the
  // reply and the value are each referenced here.
  webkit_script_message_reply_ref(reply);
  g_object_ref(value);
  // The last copy of the answer function may be dropped on a worker thread, so the references are
  // wrapped to be released on the main thread.
  auto held_reply = std::make_shared<MainThreadRef<WebKitScriptMessageReply>>(impl->queue, reply);
  auto held_value = std::make_shared<MainThreadRef<JSCValue>>(impl->queue, value);
  impl->on_message(value, [held_reply, held_value](WindowFrontDoor::Impl&, const std::string& envelope) {
    // The result must belong to the same script context as the message, which is why the message's
    // value is kept until the answer.
    JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(held_value->get()), envelope.c_str());
    if (result) {
      webkit_script_message_reply_return_value(held_reply->get(), result);
      g_object_unref(result);
    } else {
      webkit_script_message_reply_return_error_message(held_reply->get(), "the answer is not JSON");
    }
  });
  // TRUE says that the reply is handled here, even though it will be given later.
  return TRUE;
}
#else
// Without replies the call's id is answered by evaluated script.
void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<WindowFrontDoor::Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Stays "0" when the message is not a string, does not parse or has no unsigned "id". A message
  // with "id":7 is answered by a script ending in .settle(7,{"ok":...});.
  std::string id = "0";
  if (gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr) {
    auto parsed = json::parse(text);
    if (const json::Value* v = parsed ? parsed.value().find("id") : nullptr; v && v->if_unsigned())
      id = std::to_string(*v->if_unsigned());
    g_free(text);
  }
  impl->on_message(value, [id](WindowFrontDoor::Impl& page, const std::string& envelope) {
    page.evaluate(bridge_call("settle", id, envelope), page.generation.load());
  });
}
#endif

// The window's icon, decoded from the PNG built into the program; nullptr
// when it cannot be decoded. The caller owns the reference.
GdkPixbuf* decode_window_icon() {
  std::optional<std::string> png = lookup_asset(window_icons(), kWindowIconKey);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  // Closed even after a failed write, since a loader has to be closed before its last reference
  // goes. The picture counts only if both steps succeed.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the picture it returns, so without this reference the unref below would free
  // it.
  if (icon) g_object_ref(icon);
  g_object_unref(loader);
  return icon;
}

}  // namespace

// Builds the call from a parsed message, on the main thread. The origin comes from the view's
// current URL, not from anything the message says, and a missing or non-string "cmd" gives an
// empty name, though on_message has refused that case before.
shell::Invocation WindowFrontDoor::Impl::invocation_of(const json::Value& message, shell::InvocationArgs arguments,
                                                        uint64_t page) {
  shell::Invocation inv;
  inv.window = "main";
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  inv.origin = page_origin(uri ? uri : "");
  const json::Value* cmd = message.find("cmd");
  inv.name = cmd && cmd->if_string() ? *cmd->if_string() : "";
  inv.arguments = std::move(arguments);
  std::weak_ptr<Impl> weak = weak_from_this();
  // Turns a channel reference in the arguments into something a command can send through. It holds
  // Impl weakly, so a command that keeps a channel does not keep the window's state alive.
  inv.channels = [weak, page](const json::Value& reference) -> Result<shell::FrontEndChannel, std::string> {
    uint64_t id = ZARP_TRY(shell::read_channel_reference(reference));
    return shell::FrontEndChannel(id, [weak, page, id](std::string_view message) -> Result<void, std::string> {
      auto impl = weak.lock();
      // Tested at sending so that the command learns of the loss; evaluate tests the page number
      // again when the script's turn comes, as the page may change in between.
      if (!impl || !impl->view_alive.load() || impl->generation.load() != page)
        return Err{std::string("the page has gone")};
      impl->evaluate(bridge_call("channel", std::to_string(id), message), page);
      return {};
    });
  };
  return inv;
}

// Takes one message from the page through size check, parsing and argument reading to
// shell->invoke. Each step that fails answers with an "err" envelope and stops, so the page's call
// is settled on those paths as well.
void WindowFrontDoor::Impl::on_message(JSCValue* value, PageAnswer answer_on_main) {
  // Read before anything else, so that the answer is tied to the page that sent the message.
  const uint64_t page = generation.load();
  std::weak_ptr<Impl> weak = weak_from_this();
  // May be called on any thread and after Impl has gone: it keeps the queue itself and looks Impl
  // up only in the job, on the main thread.
  auto answer = [this_queue = queue, weak, page, answer_on_main = std::move(answer_on_main)](std::string envelope) {
    this_queue->post([weak, page, answer_on_main, envelope = std::move(envelope)] {
      auto impl = weak.lock();
      if (!impl || !impl->view || impl->generation.load() != page) return;  // the page has gone
      answer_on_main(*impl, envelope);
    });
  };

  // The reason is encoded as a JSON string, so quotes in it are escaped: bad "cmd" becomes
  // {"err":"bad \"cmd\""}. It borrows `answer` by reference and must not outlive this call.
  auto refuse = [&answer](std::string why) { answer("{\"err\":" + json::to_compact(json::Value(std::move(why))) + "}"); };
  // Read as the line protocol reads its lines: the same bound, the parser's
  // own texts, the same memory given back after a large request
  // (front_door.h).
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // A view into `text`, so it must not be used after g_free. A message that is not a string is
  // read as the JSON text null.
  const std::string_view message = text ? std::string_view(text) : std::string_view("null");
  // Checked before parsing, so an oversized message costs no parse. The text is freed first so
  // that its memory can be among what is given back.
  if (message.size() > shell::kMaxRequestBytes) {
    g_free(text);
    shell::give_back_free_memory();
    return refuse(shell::too_long_text());
  }
  // Taken now, while the view is still valid, and used only when the reply is sent.
  const bool large = message.size() >= shell::kTrimAfterBytes;
  auto parsed = shell::read_request_object(message);
  g_free(text);
  if (!parsed) return refuse(std::move(parsed).error());
  const json::Value* cmd = parsed.value().find("cmd");
  if (!cmd || !cmd->if_string()) return refuse("not a request: \"cmd\" is not a string");
  auto arguments = shell::take_request_arguments(parsed.value());
  if (!arguments.ok()) return refuse(std::move(arguments).error());
  shell::Invocation inv = invocation_of(parsed.value(), std::move(arguments).value(), page);
  // Attaches the reply to `inv`, so it must come before the move into invoke. A value is already
  // JSON text and is put in as it stands, 3 giving {"ok":3}, whereas an error is a JSON value and
  // is written out first.
  shell::reply_after_release(
      inv, large,
      [](shell::CommandReply r) {
        return r ? "{\"ok\":" + r.value() + "}" : "{\"err\":" + json::to_compact(r.error()) + "}";
      },
      [answer](std::string_view envelope) { answer(std::string(envelope)); });
  shell->invoke(std::move(inv));
}

// Returns false when GTK cannot start, for instance without a display, where gtk_init would end
// the program.
bool init_gtk() { return gtk_init_check(nullptr, nullptr); }
void run_gtk_main() { gtk_main(); }
void quit_gtk_main() { gtk_main_quit(); }

// Drives the main loop by hand until `done` holds or the time is up. `done` is called once per
// turn and once more at the end, so it must bear repeated calls.
bool run_gtk_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // The iteration does not block, so the deadline is looked at regularly; the 2 ms sleep keeps
    // an idle wait from using a whole core. One long callback can still overrun the timeout.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return done();
}

WindowFrontDoor::WindowFrontDoor() : impl_(std::make_shared<Impl>()) {
  // Made here and not in Impl, because both take a weak pointer to an Impl that a shared_ptr
  // already owns.
  impl_->emitter = std::make_shared<PageEmitter>(impl_);
  impl_->dialogs = std::make_shared<GtkDialogs>(impl_);
}

WindowFrontDoor::~WindowFrontDoor() {
  // Runs the "destroy" handler set in open, so on_closed is called from here if the window was
  // still open. It must happen on the main thread.
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->context) g_object_unref(impl_->context);
}

std::shared_ptr<Emitter> WindowFrontDoor::emitter() const { return impl_->emitter; }
std::shared_ptr<shell::Dialogs> WindowFrontDoor::dialogs() const { return impl_->dialogs; }

// Builds the window from the inside out: context and scheme, script bridge, view, then the window
// around it. The load comes last, when every handler is connected. shell and assets are borrowed
// and must outlive the window.
void WindowFrontDoor::open(shell::Shell& shell, const AssetTable& assets, const shell::WindowConfig& config,
                           std::function<void()> on_closed) {
  Impl& impl = *impl_;
  impl.shell = &shell;
  impl.assets = &assets;
  impl.on_closed = std::move(on_closed);
  impl.listeners.store(&shell.app().listeners());

  impl.context = webkit_web_context_new();
  // The table is passed as plain user data with no destroy function. The const_cast only fits the
  // C signature, and serve_request reads it as const again.
  webkit_web_context_register_uri_scheme(impl.context, kScheme, &serve_request, const_cast<AssetTable*>(&assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  // Pages of a secure scheme are not treated as insecure content, and the next call lets the
  // scheme take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
#if ZARP_WEBKIT_REPLIES
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  // The signal's detail after "::" must equal the handler name registered above, or no message
  // arrives.
  g_signal_connect(content, "script-message-with-reply-received::zarp", G_CALLBACK(&message_received), &impl);
#else
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  g_signal_connect(content, "script-message-received::zarp", G_CALLBACK(&message_received), &impl);
#endif
  if (auto bridge = lookup_asset(assets, "/bridge.js")) {
    // Only our own pages get the bridge.
    const gchar* allowed[] = {"zarp://localhost/*", nullptr};
    // Injected at document start, so the bridge exists before the page's own scripts run, and only
    // in the top frame.
    WebKitUserScript* script = webkit_user_script_new(bridge->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager",
                                           content, nullptr));
  // The view holds its own reference to the content manager by now.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(&decide_policy), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(&load_changed), &impl);

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl.window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), static_cast<gint>(config.width),
                              static_cast<gint>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(impl.window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(impl.window), config.decorated);
  if (GdkPixbuf* icon = decode_window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(impl.window), icon);
    // The window keeps its own reference, so the one from decode_window_icon is dropped.
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     // The pointers are cleared before on_closed runs, so code called from it sees
                     // a closed window, and jobs still in the queue find a null view and do
                     // nothing.
                     impl->view_alive.store(false);
                     impl->view = nullptr;
                     impl->window = nullptr;
                     if (impl->on_closed) impl->on_closed();
                   }),
                   &impl);
  impl.view_alive.store(true);
  gtk_widget_show_all(impl.window);
  // The slash is added here, so "index.html" becomes the path "/index.html". A config.url with a
  // slash of its own would give "//index.html", and keys are matched exactly.
  const std::string start = std::string(shell::kLocalOrigin) + "/" + config.url;
  webkit_web_view_load_uri(impl.view, start.c_str());
}

std::string WindowFrontDoor::title() const {
  if (!impl_->window) return "";
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return t ? t : "";
}

// Gives {0, 0} once the window has closed.
std::pair<int, int> WindowFrontDoor::size() const {
  int w = 0, h = 0;
  if (impl_->window) gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  return {w, h};
}

// Returns the icon's rows one after another, four bytes per pixel, so a 32 x 32 icon gives 4096
// bytes. Without a window or an icon, or with another pixel layout, the result is empty.
std::string WindowFrontDoor::icon_pixels() const {
  GdkPixbuf* icon = impl_->window ? gtk_window_get_icon(GTK_WINDOW(impl_->window)) : nullptr;
  if (!icon || gdk_pixbuf_get_n_channels(icon) != 4 || gdk_pixbuf_get_bits_per_sample(icon) != 8) return "";
  const int width = gdk_pixbuf_get_width(icon), height = gdk_pixbuf_get_height(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  std::string rows;
  // Rows may be padded in memory: the stride finds the start of a row, and only width * 4 bytes of
  // it are copied.
  for (int y = 0; y < height; ++y) rows.append(reinterpret_cast<const char*>(pixels + y * stride), width * 4u);
  return rows;
}

std::pair<int, int> WindowFrontDoor::icon_size() const {
  GdkPixbuf* icon = impl_->window ? gtk_window_get_icon(GTK_WINDOW(impl_->window)) : nullptr;
  if (!icon) return {0, 0};
  return {gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)};
}

std::string WindowFrontDoor::uri() const {
  // The text belongs to the view, so it is copied into the returned string.
  const char* u = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return u ? u : "";
}

int WindowFrontDoor::pages_loaded() const { return impl_->loaded; }
int WindowFrontDoor::navigations_refused() const { return impl_->refused; }

// Runs `body` as the body of an async function in the page, so it can use return and await, and
// passes the result on as JSON text. `done` is called before this returns when the call cannot
// start, otherwise later from the main loop.
void WindowFrontDoor::call_in_page(const std::string& body,
                                   std::function<void(Result<std::string, std::string>)> done) {
#if !ZARP_WEBKIT_REPLIES
  (void)body;
  done(Err{std::string("calling into the page needs WebKitGTK 2.40")});
#else
  if (!impl_->view) return done(Err{std::string("the window has gone")});
  // Moved to the heap to pass through the C callback, where a unique_ptr takes it back and frees
  // it on both the error and the success path.
  auto* held = new std::function<void(Result<std::string, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string, std::string>)>> done(
            static_cast<std::function<void(Result<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // No value means that the script threw or could not run; the message is copied before its
        // GError is freed.
        if (!value) {
          std::string why = error ? error->message : "no result";
          if (error) g_error_free(error);
          return (*done)(Err{why});
        }
        gchar* json = jsc_value_to_json(value, 0);
        // A result with no JSON form, such as undefined, is reported as "null".
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(std::move(text));
      },
      held);
#endif
}

}  // namespace zarp::desktop::window
