// The program's extension inside the web view's own process. It takes a
// large answer (or a piece of one) that the window wrote into a sealed
// memory file, reads it with the engine's JSON reader straight from the file
// and hands the value to the page's bridge, so the answer skips the
// serialization of the call's reply, its copies between the processes and a
// string of its text in the page. It acts only for the program's own page,
// and only when the window that started this process is of the same build
// (the initialization data names the protocol). When the page lets go of
// something large it also collects the page's garbage on the window's word.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string_view>
#include <thread>

#include "shell/gtk/held_answer_message.hpp"

namespace {

using namespace korvanest::shell::gtk;

constexpr std::string_view kOrigin = "korvanest://localhost";

bool is_own_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri) return false;
  const std::string_view u(uri);
  if (u.substr(0, kOrigin.size()) != kOrigin) return false;
  const auto rest = u.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The file's bytes, read-only, as long as this lives.
class Mapping {
 public:
  Mapping(int fd, std::size_t size) : size_(size) {
    if (size == 0) return;
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (at != MAP_FAILED) data_ = static_cast<const char*>(at);
  }
  ~Mapping() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_;
};

// A file that can neither shrink nor change while it is read, of at least
// `size` bytes: reading it never faults on a page that went away.
bool sealed_file_holds(int fd, std::uint64_t size) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE)) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= size;
}

// Reads the envelope (a C string) as JSON.parse would and hands the value to
// the page's main world: a held answer to
// window.__KORVANEST_IPC__.hold(doc, call, value, first, count), with the row
// keys left out of the file, a piece to .piece(doc, call, value); true when
// the bridge took it.
bool hand_to_bridge(WebKitWebPage* page, bool piece, const char* doc, std::uint64_t call, const char* envelope,
                    std::uint64_t first_key, std::uint64_t key_count) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame) return false;
  JSCContext* context = webkit_frame_get_js_context(frame);
  if (!context) return false;
  bool taken = false;
  JSCValue* ipc = jsc_context_get_value(context, "__KORVANEST_IPC__");
  JSCValue* take = jsc_value_is_object(ipc) ? jsc_value_object_get_property(ipc, piece ? "piece" : "hold") : nullptr;
  JSCValue* value = take && jsc_value_is_function(take) ? jsc_value_new_from_json(context, envelope) : nullptr;
  if (value && jsc_value_is_object(value)) {
    JSCValue* answer =
        piece ? jsc_value_function_call(take, G_TYPE_STRING, doc, G_TYPE_DOUBLE, static_cast<double>(call),
                                        JSC_TYPE_VALUE, value, G_TYPE_NONE)
              : jsc_value_function_call(take, G_TYPE_STRING, doc, G_TYPE_DOUBLE, static_cast<double>(call),
                                        JSC_TYPE_VALUE, value, G_TYPE_DOUBLE, static_cast<double>(first_key),
                                        G_TYPE_DOUBLE, static_cast<double>(key_count), G_TYPE_NONE);
    taken = answer && jsc_value_is_boolean(answer) && jsc_value_to_boolean(answer);
    if (answer) g_object_unref(answer);
  }
  if (value) g_object_unref(value);
  if (jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    taken = false;
  }
  if (take) g_object_unref(take);
  g_object_unref(ipc);
  g_object_unref(context);
  return taken;
}

bool take_answer(WebKitWebPage* page, WebKitUserMessage* message, bool piece) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const char* format = piece ? kAnswerPieceParameters : kHeldAnswerParameters;
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(format)) || !fds ||
      g_unix_fd_list_get_length(fds) != 1) {
    return false;
  }
  const char* doc = nullptr;
  guint64 call = 0;
  guint64 size = 0;
  guint64 first_key = 0;
  guint64 key_count = 0;
  if (piece) g_variant_get(parameters, "(&stt)", &doc, &call, &size);
  else g_variant_get(parameters, "(&stttt)", &doc, &call, &size, &first_key, &key_count);
  // The engine reads the text as one string of 8-bit characters; the page
  // writes keys only below 2^53, where its numbers are whole.
  constexpr std::uint64_t kWhole = std::uint64_t{1} << 53;
  if (size == 0 || size > 0x7FFFFFFFu || call > kWhole || first_key > kWhole || key_count > kWhole - first_key ||
      !is_own_page(page)) {
    return false;
  }
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return false;
  bool taken = false;
  if (sealed_file_holds(fd, size + 1)) {
    Mapping mapping(fd, static_cast<std::size_t>(size) + 1);
    if (mapping.data() && mapping.data()[size] == '\0') {
      taken = hand_to_bridge(page, piece, doc, call, mapping.data(), first_key, key_count);
    }
  }
  ::close(fd);
  return taken;
}

// A full collection, now, of the engine that runs the page's main world, with
// its dead objects swept (their memory freed) before it returns, and then the
// allocators' free pages handed back to the system: left to themselves they
// keep them for the next burst, and a process that listed a million keys once
// would hold that memory for good. The engine exports both steps for
// debugging and for memory pressure, outside its public headers; without
// them the public JSGarbageCollect only hints that a collection may be worth
// it soon.
bool collect_garbage(WebKitWebPage* page) {
  if (!is_own_page(page)) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!context) return false;
  using Collect = void (*)(JSContextRef);
  using Release = void (*)();
  static const auto full =
      reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  // WTF::releaseFastMallocFreeMemory()
  static const auto release_free =
      reinterpret_cast<Release>(::dlsym(RTLD_DEFAULT, "_ZN3WTF27releaseFastMallocFreeMemoryEv"));
  if (!full) {
    JSGarbageCollect(context);
    return true;
  }
  full(context);
  // The pages go back off the page's thread: the allocators' own scavengers
  // do that work on threads of theirs as well.
  std::thread([] {
    if (release_free) release_free();
    ::malloc_trim(0);
  }).detach();
  return true;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name) return FALSE;
  const std::string_view named(name);
  if (named == kCollectGarbageMessage) {
    const bool collected = collect_garbage(page);
    webkit_user_message_send_reply(message, webkit_user_message_new(name, g_variant_new_boolean(collected)));
    return TRUE;
  }
  const bool piece = named == kAnswerPieceMessage;
  if (!piece && named != kHeldAnswerMessage) return FALSE;
  const bool taken = take_answer(page, message, piece);
  webkit_user_message_send_reply(message, webkit_user_message_new(name, g_variant_new_boolean(taken)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING) ||
      std::string_view(g_variant_get_string(data, nullptr)) != kExtensionProtocol) {
    return;
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
