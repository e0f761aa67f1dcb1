// What crosses between the window's page and the core: the page's calls
// (commands, plug-ins and the files of its scheme), and the events and
// channel messages the core sends to it.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <libsoup/soup.h>

#include "shell/assets.hpp"
#include "shell/call_message.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/held_answer.hpp"
#include "shell/gtk/invoke_key.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/reply_responder.hpp"

namespace korvanest::shell::gtk {

// ---- calls from the page ----

void GtkShell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // A value that is not a string skips the parser and is marked malformed here, so both kinds of
  // bad input end in the same reply below.
  CallMessage read;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    read = read_call_message(text ? text : "");
    g_free(text);
  } else {
    read.malformed = true;
  }
  json& message = read.message;
  if (read.malformed) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  const auto key = message.find("key");
  // Checked before the message has any effect, a channel drop included. A missing key or one that
  // is not a string is refused with the same text as a wrong one.
  if (key == message.end() || !key->is_string() || !same_key(invoke_key_, key->get_ref<const std::string&>())) {
    webkit_script_message_reply_return_error_message(reply, "invalid invoke key");
    return;
  }
  // Taken from the view's current address, not from anything the message says about itself;
  // dispatch decides by it what the call may reach.
  const bool local = is_local_uri(webkit_web_view_get_uri(view_));
  const std::string kind = message.value("kind", std::string("invoke"));
  if (kind == "drop_channel") {
    // Without an unsigned id nothing is dropped, yet the page still gets its null reply. A drop
    // counts for the current generation: from then on a PageChannel of that generation and id
    // finds itself closed, and its queued pieces are left out.
    if (message.contains("id") && message["id"].is_number_unsigned())
      page_->drop(page_->generation(), message["id"].get<std::uint64_t>());
    JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
    return;
  }
  // The branches above reply directly; from here on the answer goes through the responder, which
  // also gets the slot for a large answer.
  auto responder = std::make_shared<ReplyResponder>(queue_, reply, value, view_link_, held_slot_of(message));
  const auto name = message.find("name");
  if (kind != "invoke" || name == message.end() || !name->is_string()) {
    responder->reject("malformed call");
    return;
  }
  // Missing args become an empty object. The move empties only the "args" member, so the `name`
  // iterator can still be read on the next line.
  json args = message.contains("args") ? std::move(message["args"]) : json::object();
  dispatch(name->get<std::string>(), std::move(args), std::move(read.args_fault), responder, local);
}

// Picks the receiver by the name's prefix: "plugin:" names go to the plug-ins, which are handed
// `local` to judge for themselves, while other names go to the invoke hook and need a local page.
// The args are moved into whichever receiver is chosen.
void GtkShell::Impl::dispatch(std::string name, json args, std::optional<ArgFault> args_fault,
                              const std::shared_ptr<Responder>& responder, bool local) {
  const std::string& label = context_.window.label;
  try {
    if (name.rfind("plugin:", 0) == 0) {
      plugins_->handle(name, std::move(args), responder, label, local, args_fault ? &*args_fault : nullptr);
      return;
    }
    if (!local) {
      // Only the program's own pages reach its commands.
      responder->reject(command_not_allowed_text(name));
      return;
    }
    // The call carries the generation at this moment, so its receiver can tell which document
    // asked. A hook that is not set and a hook that answers false both end as "command not found".
    Call call{name, std::move(args), std::move(args_fault), responder, label, &owner_, page_->generation()};
    if (!hooks_.invoke || !hooks_.invoke(std::move(call))) responder->reject(command_not_found_text(name));
  } catch (const std::exception& e) {
    // An exception thrown while the call is handed over becomes its rejection, so the page gets an
    // answer and nothing derived from std::exception leaves dispatch.
    responder->reject(std::string(e.what()));
  }
}

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_local_uri(uri) || !context_.assets) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // What follows the origin is the path: the origin plus "/app.js" gives "/app.js", and the bare
  // origin gives "", which becomes "/". substr throws on an address shorter than the origin, so
  // the is_local_uri check must come first.
  std::string path(std::string_view(uri).substr(kOrigin.size()));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  const AssetResponse answer = serve_asset(*context_.assets, path, context_.content_security_policy);

  // g_bytes_new copies the body, so the stream does not depend on `answer`, which ends with this
  // function. The stream holds its own reference to the bytes, hence the unref right after.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- events and channels ----

bool GtkShell::Impl::emit(std::string_view event, const json& payload) {
  // True means only that the queue accepted the event, not that the page has run it.
  if (page_->gone()) return false;
  queue_->post_script(ScriptPiece{event_item(event, payload), {}, {}});
  return !queue_->closed();
}

// Each event is a piece of its own, queued together: the page's dispatcher
// sees one call per event, in order, and one that throws stops no other.
bool GtkShell::Impl::emit_many(const std::vector<std::pair<std::string, json>>& events) {
  if (page_->gone()) return false;
  for (const auto& [name, payload] : events) queue_->post_script(ScriptPiece{event_item(name, payload), {}, {}});
  return !queue_->closed();
}

std::shared_ptr<Channel> GtkShell::Impl::channel_from_arg(const json& arg) {
  if (!arg.is_string()) return nullptr;
  const auto& text = arg.get_ref<const std::string&>();
  if (text.rfind(kChannelPrefix, 0) != 0) return nullptr;
  const std::string digits = text.substr(kChannelPrefix.size());
  // Fifteen digits at most: 999999999999999 fits in 64 bits, so stoull cannot overflow, and it
  // stays below 2^53, where a JavaScript number is still exact. The digit test also keeps out
  // signs and spaces, which stoull would accept.
  if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos)
    return nullptr;
  const std::uint64_t id = std::stoull(digits);
  std::uint64_t generation = 0;
  // Sets `generation` under the same lock that finds the line, so the two belong together. Asking
  // twice for one id within a generation gives the same line, and both channels share its
  // numbering.
  auto line = page_->line(id, generation);
  return std::make_shared<PageChannel>(page_, queue_, std::move(line), generation, id);
}

// What a batch's evaluation tells when it ends.
struct BatchReceipt {
  // Held by the receipt so that the queue is still there when the evaluation ends, even if the
  // window has let go of it.
  std::shared_ptr<MainQueue> queue;
  std::uint64_t batch;
  std::vector<std::function<void(bool)>> settles;
};

// Events and channel messages queued back to back: one script for the page.
bool GtkShell::Impl::run_scripts(std::vector<ScriptPiece> pieces, std::uint64_t batch) {
  std::vector<ScriptPiece> kept;
  kept.reserve(pieces.size());
  for (auto& piece : pieces) {
    if (!view_ || (piece.wanted && !piece.wanted())) {
      // Left out is not refused: the settle must still run, because PageChannel takes the piece's
      // bytes off its unread count there.
      if (piece.settle) piece.settle(false);
      continue;
    }
    kept.push_back(std::move(piece));
  }
  pieces.clear();
  // Nothing is being evaluated, so no callback will come; on false the queue calls script_done
  // itself.
  if (kept.empty()) return false;
  const std::string script = batch_script(kept);
  // The texts are not kept while the page runs the script.
  auto* receipt = new BatchReceipt{queue_, batch, {}};
  receipt->settles.reserve(kept.size());
  // Same order as the items in the script, so that entry i of `refused` speaks for settle i.
  for (auto& piece : kept) receipt->settles.push_back(std::move(piece.settle));
  kept.clear();
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BatchReceipt> receipt(static_cast<BatchReceipt*>(data));
        auto& settles = receipt->settles;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A script that failed as a whole (a page without the bridge) reached
        // none of its channels: their streams stop instead of sending on.
        std::vector<bool> refused(settles.size(), error != nullptr);
        if (error) {
          g_error_free(error);
        } else {
          if (jsc_value_is_string(value)) {
            char* answer = jsc_value_to_string(value);
            // Only a string answer can name refused pieces; with another value `refused` stays all
            // false. For three pieces, a failed script gives three times true.
            refused = refused_pieces(answer ? answer : "", settles.size());
            g_free(answer);
          }
          g_object_unref(value);
        }
        for (std::size_t i = 0; i < settles.size(); ++i) {
          if (settles[i]) settles[i](refused[i]);
        }
        // Comes after the settles: a channel dropped by a refusal is then already closed when the
        // next batch asks its pieces whether they are wanted.
        receipt->queue->script_done(receipt->batch);
      },
      receipt);
  return true;
}

}  // namespace korvanest::shell::gtk
