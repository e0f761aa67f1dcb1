/*
 * Runs one chat turn against a provider, either as a single stream or as a loop that alternates
 * model steps and tool runs. A sink gathers each stream's events in a shared Collector while
 * passing them on, and race ends the wait when the stream finishes or the cancellation token
 * fires. The loop feeds each reply and its tool results back into the next request until the model
 * stops for another reason than tool use. A cancelled turn still returns what was collected, while
 * failures leave as exceptions.
 */
#include "services/assistant/loop_runner.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <mutex>

#include "services/assistant/chat_messages.hpp"

namespace korvanest::services::assistant {
namespace {

namespace ai = domain::ai;

// What one provider stream has handed its sink so far.
struct Collector {
  // Guards the fields below, which the sink writes and the runner reads. The sink shares ownership
  // of the Collector, so a late event still finds it alive.
  std::mutex mutex;
  std::string text;
  std::vector<ai::ToolUse> tool_uses;
  std::optional<ai::TokenUsage> usage;
  std::optional<ai::StopReason> stop_reason;
};

ai::StreamEventSink collecting_sink(std::shared_ptr<Collector> c, EventForwarder forward) {
  return [c = std::move(c), forward = std::move(forward)](ai::AssistantStreamEvent event) {
    {
      std::lock_guard lock(c->mutex);
      if (auto* d = std::get_if<ai::TextDelta>(&event)) {
        c->text += d->content;
      } else if (auto* t = std::get_if<ai::ToolUseComplete>(&event)) {
        c->tool_uses.push_back({t->id, t->name, t->input});
      } else if (auto* done = std::get_if<ai::Done>(&event)) {
        c->usage = done->usage;
        c->stop_reason = done->stop_reason;
        // Done is recorded but not forwarded; the runner reports the end of the turn through its
        // StreamOutcome.
        return;
      }
    }
    // The lock is released by now, so a slow forwarder does not hold up readers of the Collector.
    if (forward) forward(event);
  };
}

// The stream as a task that never throws, so that the race below ends as soon
// as either side ends (the race waits for a success).
Task<std::exception_ptr> guarded(Task<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// True when the token won; rethrows the stream's failure otherwise.
Task<bool> race(Task<void> stream, const CancellationSignal& token) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (guarded(std::move(stream)) || token.wait());
  // Index 1 is the token's side of the race. A failure of the stream is not looked at in that
  // case, so a cancelled turn does not turn into an error.
  if (first.index() == 1) co_return true;
  if (auto e = std::get<0>(first)) std::rethrow_exception(e);
  co_return false;
}

std::vector<ai::ContentBlock> blocks_from_step(const Collector& c) {
  std::vector<ai::ContentBlock> out;
  // Text goes ahead of the calls however the events were interleaved, and an empty text gets no
  // block.
  if (!c.text.empty()) out.emplace_back(ai::TextBlock{c.text});
  for (const auto& use : c.tool_uses) out.emplace_back(use);
  return out;
}

std::string dump_or_placeholder(const json& value) {
  try {
    // dump throws on strings that are not valid UTF-8; the placeholder keeps a debug line from
    // failing the tool call.
    return value.dump();
  } catch (const json::exception&) {
    return "<unserialisable>";
  }
}

std::string unknown_tool_text(const std::string& name, const std::vector<ai::ToolDefinition>& defs) {
  std::string names;
  for (const auto& d : defs) names += (names.empty() ? "" : ", ") + d.name;
  return "Unknown tool '" + name + "'. Available: " + names + ".";
}

Task<ai::ToolResult> run_one_tool(const ai::ToolUse& use, const ToolSetup& tools) {
  bool known = false;
  for (const auto& d : tools.definitions) known = known || d.name == use.name;
  if (!known || !tools.dispatcher) {
    // An unknown name is answered with an error result instead of an exception, so the loop goes
    // on and the model can pick one of the listed tools. A missing dispatcher gets the same
    // answer.
    co_return ai::ToolResult{use.id, ai::ToolResultContent::of_text(unknown_tool_text(use.name, tools.definitions)),
                             true};
  }
  if (tools.debug) tools.debug("tool input " + use.name, dump_or_placeholder(use.input));
  ToolCallOutput out = co_await tools.dispatcher->run(use.name, use.input, tools.scope);
  if (tools.debug) {
    const auto& c = out.content;
    tools.debug("tool result " + use.name,
                c.kind == ai::ToolResultContent::Kind::Text ? c.text : dump_or_placeholder(c.value));
  }
  // The result carries the id of the call, which is how the two are paired in the history.
  co_return ai::ToolResult{use.id, std::move(out.content), out.is_error};
}

}  // namespace

std::optional<ai::TokenUsage> merge_usage(std::optional<ai::TokenUsage> running,
                                          const std::optional<ai::TokenUsage>& step) {
  if (!running) return step;
  if (!step) return running;
  running->prompt_tokens += step->prompt_tokens;
  running->completion_tokens += step->completion_tokens;
  // The total is recomputed from the sums: steps of 100 + 20 and 150 + 30 tokens give 250, 50 and
  // 300. When just one side has usage, it is passed through with its own total.
  running->total_tokens = running->prompt_tokens + running->completion_tokens;
  return running;
}

Task<StreamOutcome> run_plain_stream(StreamSetup setup) {
  auto collector = std::make_shared<Collector>();
  auto sink = collecting_sink(collector, setup.forward);
  const bool cancelled =
      co_await race(setup.provider->stream_chat(setup.messages, setup.model, setup.max_tokens, std::move(sink)),
                    setup.token);
  std::lock_guard lock(collector->mutex);
  StreamOutcome out{collector->text, collector->usage, collector->stop_reason, {}};
  // Cancellation overrides a stop reason the stream may have reported, but the partial text and
  // usage stay in the outcome.
  if (cancelled) out.stop_reason = ai::StopReason::Cancelled;
  co_return out;
}

Task<StreamOutcome> run_tool_loop(StreamSetup setup, ToolSetup tools) {
  StreamOutcome out;
  std::vector<ai::ChatMessage> messages = std::move(setup.messages);
  unsigned iteration = 0;
  for (;;) {
    // Tool runs are not raced against the token here, so a cancel that fires during them is
    // noticed at this point, after their results were appended.
    if (setup.token.fired()) {
      out.stop_reason = ai::StopReason::Cancelled;
      break;
    }
    // The count goes up before the test, so exactly kMaxToolLoopIterations model steps can run and
    // the next attempt throws.
    if (++iteration > kMaxToolLoopIterations) {
      throw AppError(ErrorCode::AI_005, "Agentic loop exceeded " + std::to_string(kMaxToolLoopIterations) +
                                            " iterations without converging.");
    }
    if (!setup.provider->supports_tools()) {
      throw AppError(ErrorCode::AI_009, "Provider " +
                                            std::string(ai::provider_type_name(setup.provider->provider_kind())) +
                                            " does not support tool-calling. Caller should have gated on "
                                            "`supports_tools()`.");
    }
    // A fresh Collector for each step keeps its text and calls apart from those of earlier steps;
    // `out` holds the running totals.
    auto collector = std::make_shared<Collector>();
    // Copies: an abandoned step must leave the turn's list intact.
    const bool cancelled = co_await race(
        setup.provider->stream_chat_with_tools(messages, setup.model, setup.max_tokens, tools.definitions,
                                               collecting_sink(collector, setup.forward)),
        setup.token);
    std::unique_lock lock(collector->mutex);
    out.text += collector->text;
    out.usage = merge_usage(out.usage, collector->usage);
    auto blocks = blocks_from_step(*collector);
    if (cancelled) {
      // Tool calls collected before the cancel are kept without results. Once such a message is in
      // the stored history, repair_orphan_tool_uses supplies the error results.
      if (!blocks.empty()) out.appended.push_back(message_from_blocks("assistant", std::move(blocks)));
      out.stop_reason = ai::StopReason::Cancelled;
      break;
    }
    // Both values are copied so that the lock can go before the awaits below: a coroutine may
    // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
    const auto stop = collector->stop_reason;
    const auto uses = collector->tool_uses;
    lock.unlock();
    out.appended.push_back(message_from_blocks("assistant", std::move(blocks)));
    // The message goes into both lists: `messages` is the next request, `out.appended` holds just
    // what this turn added.
    messages.push_back(out.appended.back());
    if (stop != ai::StopReason::ToolUse) {
      out.stop_reason = stop;
      break;
    }
    // Without this check an empty result message would be sent and the model asked again.
    if (uses.empty()) throw AppError(ErrorCode::AI_005, "Provider reported stop_reason=tool_use with no tool blocks.");
    // The wait sits behind the tool-use test, so a turn answered without tools never waits for
    // readiness.
    if (tools.ready) co_await tools.ready->wait();
    std::vector<ai::ContentBlock> results;
    // Calls run one after another in the order collected, and each gives one result, so the user
    // message answers them all.
    for (const auto& use : uses) results.emplace_back(co_await run_one_tool(use, tools));
    out.appended.push_back(message_from_blocks("user", std::move(results)));
    messages.push_back(out.appended.back());
  }
  co_return out;
}

}  // namespace korvanest::services::assistant
