#!/usr/bin/env python3
"""A fake of the AI model services on 127.0.0.1, for the model clients' tests.

It speaks the chat-completions SSE format, the Messages SSE format, Gemini's
streamGenerateContent (alt=sse), Ollama's NDJSON chat and tag list, the
Copilot token endpoint and the code host's device-code sign-in. Requests are
checked against the services' request rules; a broken rule gets a 400 in the
service's own error form.

The scenario of a request is named by a path prefix "/s/<name>/", else by the
model name of the body (or of a Gemini path), else by the key. Tests may also
register a scripted reply under a name: POST /_script {"name", "status",
"headers", "chunks": [text...], "delay_ms", "end": "close"|"drop"|"stall"}.
A script may instead hold "sequence": [reply...], one reply per request in
turn (the last one repeats), for a model that answers over several steps.

The scenario "answer-<n>" streams a long Markdown answer in n text deltas, as
fast as the client reads; "answer-<n>-<tag>" the same shape with the tag and
the step number in each paragraph and heading, so that no block of it
repeats one of another tag's (or another step's); "big-<n>" streams n pieces
of one paragraph.

Control: GET /_log (requests seen), POST /_reset, GET /_events (connection
events such as a client closing a stream).
"""
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

LOCK = threading.Lock()
LOG = []
EVENTS = []
SCRIPTS = {}
POLLS = {}


def record(entry):
    with LOCK:
        LOG.append(entry)


def event(kind, **kw):
    with LOCK:
        EVENTS.append(dict(kind=kind, at=time.time(), **kw))


class Closed(Exception):
    pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # --- plumbing

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def body_bytes(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_json(self, status, value, extra=None):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_text(self, status, text, ctype="text/plain", extra=None):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self, ctype, status=200, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def chunk(self, data):
        if isinstance(data, str):
            data = data.encode()
        if not data:
            return
        try:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            event("client_closed", path=self.path)
            raise Closed()

    def end_stream(self):
        try:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            raise Closed()

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def stall(self):
        # Sends nothing more; ends when the client goes away.
        self.connection.settimeout(0.1)
        while True:
            try:
                if self.connection.recv(1, socket.MSG_PEEK) == b"":
                    event("client_closed", path=self.path)
                    return
            except socket.timeout:
                continue
            except OSError:
                event("client_closed", path=self.path)
                return

    # --- entry points

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        raw = self.body_bytes()
        url = urlsplit(self.path)
        path = url.path
        scenario = None
        if path.startswith("/s/"):
            rest = path[3:]
            scenario, _, path = rest.partition("/")
            path = "/" + path
        if path.startswith("/_"):
            return self.control(method, path, raw)
        body = None
        if raw and (self.headers.get("Content-Type") or "").startswith("application/json"):
            try:
                body = json.loads(raw)
            except ValueError:
                return self.send_json(400, {"error": {"message": "body is not JSON"}})
        form = parse_qs(raw.decode()) if raw and body is None else {}
        record(dict(method=method, path=self.path, headers=[[k, v] for k, v in self.headers.items()],
                    body=raw.decode("utf-8", "replace")))
        if scenario is None and isinstance(body, dict) and isinstance(body.get("model"), str):
            scenario = body["model"]
        if scenario is None and ":" in path and "/models/" in path:
            scenario = path.split("/models/")[1].split(":")[0]
        try:
            self.route(method, path, url.query, body, form, scenario or "text")
        except Closed:
            self.close_connection = True

    def control(self, method, path, raw):
        with LOCK:
            if path == "/_log":
                return self.send_json(200, LOG)
            if path == "/_events":
                return self.send_json(200, EVENTS)
            if path == "/_reset":
                LOG.clear()
                EVENTS.clear()
                POLLS.clear()
                return self.send_json(200, {})
            if path == "/_script":
                spec = json.loads(raw)
                SCRIPTS[spec["name"]] = spec
                return self.send_json(200, {})
        self.send_json(404, {})

    # --- generic failures and scripted replies

    def common(self, scenario, kind):
        """Scenarios shared by every format; True when handled."""
        if scenario in SCRIPTS:
            self.scripted(SCRIPTS[scenario])
            return True
        if scenario == "hang":
            self.stall()
            return True
        if scenario.startswith("status-"):
            code = int(scenario.split("-")[1])
            extra = {"Retry-After": "7"} if code == 429 else {}
            if scenario.endswith("-long"):
                self.send_text(code, "x" * 1000, extra=extra)
            else:
                self.send_json(code, error_body(kind, code, "scenario " + scenario), extra)
            return True
        return False

    def scripted(self, spec):
        if "sequence" in spec:
            with LOCK:
                n = spec.get("served", 0)
                spec["served"] = n + 1
            steps = spec["sequence"]
            spec = steps[min(n, len(steps) - 1)]
        status = spec.get("status", 200)
        ctype = spec.get("content_type", "text/event-stream")
        self.start_stream(ctype, status, spec.get("headers"))
        delay = spec.get("delay_ms", 20) / 1000.0
        for piece in spec.get("chunks", []):
            if "bytes_hex" in spec:
                pass
            data = bytes.fromhex(piece[4:]) if piece.startswith("hex:") else piece.encode()
            self.chunk(data)
            time.sleep(delay)
        end = spec.get("end", "close")
        if end == "drop":
            self.drop()
        elif end == "stall":
            self.stall()
        else:
            self.end_stream()

    # --- routes

    def route(self, method, path, query, body, form, scenario):
        if path.endswith("/chat/completions"):
            return self.openai_chat(body, scenario)
        if path == "/v1/models" and self.headers.get("x-api-key") is not None:
            return self.anthropic_models(scenario)
        if path.endswith("/models") and method == "GET" and not path.startswith("/v1beta"):
            return self.openai_models(scenario)
        if path == "/v1/messages":
            return self.anthropic_messages(body, scenario)
        if path == "/v1/models":
            return self.anthropic_models(scenario)
        if path.startswith("/v1beta/models"):
            return self.gemini(method, path, query, body, scenario)
        if path == "/api/chat":
            return self.ollama_chat(body, scenario)
        if path == "/api/tags":
            return self.ollama_tags(scenario)
        if path == "/copilot_internal/v2/token":
            return self.copilot_token()
        if path == "/login/device/code":
            return self.device_code(form)
        if path == "/login/oauth/access_token":
            return self.access_token(form)
        self.send_json(404, {"error": {"message": "no route " + path}})

    # OpenAI chat completions
    def openai_chat(self, body, scenario):
        if self.common(scenario, "openai"):
            return
        problem = check_openai(self.headers, body)
        if problem:
            return self.send_json(400, error_body("openai", 400, problem))
        if not body.get("stream"):
            return self.send_json(200, {
                "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": body["model"],
                "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there"},
                             "logprobs": None, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 9, "completion_tokens": 2, "total_tokens": 11},
                "system_fingerprint": "fp_fake"})
        self.start_stream("text/event-stream")
        for line in openai_stream(scenario):
            self.chunk(line)
            if scenario.startswith("slow"):
                time.sleep(0.05)
        if scenario == "drop":
            return self.drop()
        if scenario == "stall":
            return self.stall()
        self.end_stream()

    def openai_models(self, scenario):
        if self.common(scenario, "openai"):
            return
        if not (self.headers.get("Authorization") or "").startswith("Bearer "):
            return self.send_json(401, error_body("openai", 401, "missing bearer"))
        if "/copilot" in scenario:
            pass
        self.send_json(200, {"object": "list", "data": [
            {"id": "gpt-4o", "object": "model", "created": 1715367049, "owned_by": "system",
             "model_picker_enabled": True},
            {"id": "gpt-4o-mini", "object": "model", "created": 1721172741, "owned_by": "system",
             "model_picker_enabled": True},
            {"id": "text-embedding-3-small", "object": "model", "created": 1705948997, "owned_by": "system",
             "model_picker_enabled": False},
            {"object": "model"}]})

    # Anthropic messages
    def anthropic_messages(self, body, scenario):
        if self.common(scenario, "anthropic"):
            return
        problem = check_anthropic(self.headers, body)
        if problem:
            return self.send_json(400, error_body("anthropic", 400, problem))
        if not body.get("stream"):
            return self.send_json(200, {
                "id": "msg_01", "type": "message", "role": "assistant", "model": body["model"],
                "content": [{"type": "text", "text": "Hello there"}], "stop_reason": "end_turn",
                "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 2}})
        self.start_stream("text/event-stream")
        for line in anthropic_stream(scenario):
            self.chunk(line)
        if scenario == "drop":
            return self.drop()
        self.end_stream()

    def anthropic_models(self, scenario):
        if self.common(scenario, "anthropic"):
            return
        if not self.headers.get("x-api-key") or not self.headers.get("anthropic-version"):
            return self.send_json(401, error_body("anthropic", 401, "invalid x-api-key"))
        self.send_json(200, {"data": [
            {"type": "model", "id": "claude-sonnet-4-5", "display_name": "Claude Sonnet 4.5",
             "created_at": "2025-09-29T00:00:00Z"},
            {"type": "model", "display_name": "no id"},
            {"type": "model", "id": "claude-haiku-4-5-20251001", "display_name": "Claude Haiku 4.5",
             "created_at": "2025-10-01T00:00:00Z"}], "has_more": False, "first_id": "claude-sonnet-4-5",
            "last_id": "claude-haiku-4-5-20251001"})

    # Gemini
    def gemini(self, method, path, query, body, scenario):
        if "key=" in query:
            return self.send_json(400, error_body("gemini", 400, "the key must not travel in the URL"))
        if not self.headers.get("x-goog-api-key"):
            return self.send_json(403, error_body("gemini", 403, "Method doesn't allow unregistered callers"))
        if method == "GET":
            if self.common(scenario if scenario != "text" else "", "gemini"):
                return
            return self.send_json(200, {"models": [
                {"name": "models/gemini-2.0-flash", "displayName": "Gemini 2.0 Flash",
                 "supportedGenerationMethods": ["generateContent"]},
                {"name": "models/text-embedding-004"},
                {"name": "models/gemini-1.5-pro"}]})
        if self.common(scenario, "gemini"):
            return
        problem = check_gemini(body)
        if problem:
            return self.send_json(400, error_body("gemini", 400, problem))
        if ":generateContent" in path:
            return self.send_json(200, {"candidates": [{"content": {"parts": [{"text": "Hello there"}],
                                                                    "role": "model"}, "finishReason": "STOP"}],
                                        "usageMetadata": {"promptTokenCount": 4, "candidatesTokenCount": 2,
                                                          "totalTokenCount": 6}, "modelVersion": scenario,
                                        "responseId": "resp-1"})
        if "alt=sse" not in query:
            return self.send_json(400, error_body("gemini", 400, "expected alt=sse"))
        self.start_stream("text/event-stream")
        for line in gemini_stream(scenario):
            self.chunk(line)
        if scenario == "drop":
            return self.drop()
        self.end_stream()

    # Ollama
    def ollama_chat(self, body, scenario):
        if self.common(scenario, "ollama"):
            return
        if not isinstance(body, dict) or not isinstance(body.get("model"), str) or \
                not isinstance(body.get("messages"), list):
            return self.send_json(400, {"error": "model and messages are required"})
        if body.get("stream") is False:
            return self.send_json(200, {"model": body["model"], "created_at": "2025-01-01T00:00:00Z",
                                        "message": {"role": "assistant", "content": "Hello there"},
                                        "done_reason": "stop", "done": True, "prompt_eval_count": 5,
                                        "eval_count": 2})
        self.start_stream("application/x-ndjson")
        for line in ollama_stream(scenario, body["model"]):
            self.chunk(line)
        if scenario == "drop":
            return self.drop()
        self.end_stream()

    def ollama_tags(self, scenario):
        if self.common(scenario, "ollama"):
            return
        self.send_json(200, {"models": [{"name": "llama3.2:latest", "model": "llama3.2:latest", "size": 2019393189},
                                        {"model": "nameless"}, {"name": "qwen2.5-coder:7b"}]})

    # Copilot token
    def copilot_token(self):
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("token ") or self.headers.get("Accept") != "application/json":
            return self.send_json(401, {"message": "Bad credentials"})
        oauth = auth[6:]
        if "sub403" in oauth:
            return self.send_json(403, {"message": "Resource not accessible"})
        if "bad401" in oauth:
            return self.send_json(401, {"message": "Bad credentials"})
        lifetime = 1800
        if "past" in oauth:
            lifetime = -100
        expires = int(time.time()) + lifetime
        if "fixed" in oauth:
            expires = 2000000000
        if "huge" in oauth:
            expires = 18446744073709551615
        time.sleep(0.1)  # long enough for concurrent callers to pile up
        self.send_json(200, {"token": "tid=fake;exp=%d" % expires, "expires_at": expires, "refresh_in": 1500,
                             "chat_enabled": True})

    # Device flow
    def device_code(self, form):
        if self.headers.get("Accept") != "application/json":
            return self.send_text(200, "device_code=x&user_code=y", "application/x-www-form-urlencoded")
        if form.get("client_id", [""])[0] == "" or form.get("scope", [""])[0] != "read:user":
            return self.send_json(400, {"error": "unauthorized_client",
                                        "error_description": "client_id and scope are required"})
        host = "http://%s:%d" % self.server.server_address
        self.send_json(200, {"device_code": "dc-" + str(len(POLLS) + 1), "user_code": "WDJB-MJHT",
                             "verification_uri": host + "/login/device", "expires_in": 900, "interval": 1})

    def access_token(self, form):
        code = form.get("device_code", [""])[0]
        if form.get("grant_type", [""])[0] != "urn:ietf:params:oauth:grant-type:device_code":
            return self.send_json(400, {"error": "unsupported_grant_type"})
        with LOCK:
            POLLS[code] = POLLS.get(code, 0) + 1
            n = POLLS[code]
        if code == "dc-html":
            return self.send_text(200, "<html><body>Sign in</body></html>", "text/html")
        if code == "dc-denied":
            return self.send_json(400, {"error": "access_denied", "error_description": "The user denied"})
        if code == "dc-slow" and n == 1:
            return self.send_json(200, {"error": "slow_down", "error_description": "Too fast", "interval": 10})
        if n < 3 or code.startswith("dc-pending"):
            return self.send_json(200, {"error": "authorization_pending",
                                        "error_description": "The authorization request is still pending."})
        self.send_json(200, {"access_token": "gho_fakeSignedInToken1234", "token_type": "bearer",
                             "scope": "read:user"})


# --- request rules of each service

def check_openai(headers, body):
    if not (headers.get("Authorization") or "").startswith("Bearer "):
        return "You didn't provide an API key."
    if not isinstance(body, dict):
        return "We could not parse the JSON body of your request."
    if not isinstance(body.get("model"), str):
        return "you must provide a model parameter"
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        return "'messages' must be a non-empty array"
    open_calls = set()
    for m in messages:
        role = m.get("role")
        if role not in ("system", "user", "assistant", "tool", "developer"):
            return "Invalid value for 'messages.role': %r" % role
        if role == "tool":
            if m.get("tool_call_id") not in open_calls:
                return "Invalid parameter: messages with role 'tool' must be a response to a preceeding " \
                       "message with 'tool_calls'."
            open_calls.discard(m.get("tool_call_id"))
        elif role == "assistant":
            for call in m.get("tool_calls") or []:
                open_calls.add(call.get("id"))
                if not isinstance(call.get("function", {}).get("arguments"), str):
                    return "tool call arguments must be a string"
        elif open_calls:
            return "An assistant message with 'tool_calls' must be followed by tool messages responding to " \
                   "each 'tool_call_id'."
    return None


def check_anthropic(headers, body):
    if not headers.get("x-api-key"):
        return "x-api-key header is required"
    if headers.get("anthropic-version") != "2023-06-01":
        return "anthropic-version: header is required"
    if not isinstance(body, dict):
        return "body is not JSON"
    if not isinstance(body.get("max_tokens"), int):
        return "max_tokens: Field required"
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        return "messages: at least one message is required"
    if messages[0].get("role") != "user":
        return "messages: first message must use the \"user\" role"
    last_tool_ids = set()
    for m in messages:
        if m.get("role") not in ("user", "assistant"):
            return "messages: Unexpected role %r" % m.get("role")
        content = m.get("content")
        blocks = content if isinstance(content, list) else []
        if m["role"] == "user":
            for b in blocks:
                if b.get("type") == "tool_result" and b.get("tool_use_id") not in last_tool_ids:
                    return "unexpected `tool_use_id` found in `tool_result` blocks"
            last_tool_ids = set()
        else:
            last_tool_ids = {b.get("id") for b in blocks if b.get("type") == "tool_use"}
    return None


def check_gemini(body):
    if not isinstance(body, dict) or not isinstance(body.get("contents"), list):
        return "Invalid JSON payload: contents is required"
    previous_calls = set()
    for c in body["contents"]:
        if c.get("role") not in ("user", "model"):
            return "Please use a valid role: user, model."
        for p in c.get("parts", []):
            if "functionResponse" in p and p["functionResponse"].get("name") not in previous_calls:
                return "function response parts must follow a function call of the same name"
        previous_calls = {p["functionCall"].get("name") for p in c.get("parts", []) if "functionCall" in p}
    return None


def error_body(kind, code, message):
    if kind == "anthropic":
        names = {400: "invalid_request_error", 401: "authentication_error", 403: "permission_error",
                 404: "not_found_error", 429: "rate_limit_error", 500: "api_error"}
        return {"type": "error", "error": {"type": names.get(code, "api_error"), "message": message}}
    if kind == "gemini":
        names = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
                 429: "RESOURCE_EXHAUSTED", 500: "INTERNAL"}
        return {"error": {"code": code, "message": message, "status": names.get(code, "UNKNOWN")}}
    if kind == "ollama":
        return {"error": message}
    return {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": None}}


# --- canned replies, event for event

def sse(obj):
    return "data: " + json.dumps(obj, separators=(",", ":")) + "\n\n"


def openai_chunk(delta, finish=None, usage=None):
    obj = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1700000000, "model": "fake",
           "system_fingerprint": "fp_fake", "choices": [{"index": 0, "delta": delta, "logprobs": None,
                                                         "finish_reason": finish}]}
    if usage is not None:
        obj["choices"] = []
        obj["usage"] = usage
    return sse(obj)


def openai_stream(scenario):
    if scenario.startswith("big-"):
        n = int(scenario.split("-")[1])
        yield openai_chunk({"role": "assistant", "content": ""})
        piece = openai_chunk({"content": "token "})
        batch = piece * 100
        for _ in range(n // 100):
            yield batch
        yield openai_chunk({}, "stop")
        yield "data: [DONE]\n\n"
        return
    if scenario.startswith("answer-"):
        _, count, *tag = scenario.split("-", 2)
        n = int(count)
        yield openai_chunk({"role": "assistant", "content": ""})
        pieces = [openai_chunk({"content": d}) for d in answer_deltas(n, tag[0] if tag else "")]
        for i in range(0, len(pieces), 100):
            yield "".join(pieces[i:i + 100])
        yield openai_chunk({}, "stop")
        yield openai_chunk(None, usage={"prompt_tokens": 9, "completion_tokens": n, "total_tokens": 9 + n})
        yield "data: [DONE]\n\n"
        return
    if scenario == "tools":
        yield openai_chunk({"role": "assistant", "content": None})
        yield openai_chunk({"tool_calls": [{"index": 1, "id": "call_b", "type": "function",
                                            "function": {"name": "list_tables", "arguments": ""}}]})
        yield openai_chunk({"tool_calls": [{"index": 0, "id": "call_a", "type": "function",
                                            "function": {"name": "run_query", "arguments": "{\"sql\":"}}]})
        yield openai_chunk({"tool_calls": [{"index": 0, "function": {"arguments": "\"SELECT 1\"}"}}]})
        yield openai_chunk({"tool_calls": [{"index": 1, "function": {"arguments": "{}"}}]})
        yield openai_chunk({}, "tool_calls")
        yield openai_chunk(None, usage={"prompt_tokens": 20, "completion_tokens": 7, "total_tokens": 27})
        yield "data: [DONE]\n\n"
        return
    yield ": keep-alive\n\n"
    yield openai_chunk({"role": "assistant", "content": ""})
    count = 200 if scenario.startswith("slow") else 2
    for i in range(count):
        yield openai_chunk({"content": "Hello" if i == 0 else " world"})
        if scenario in ("drop", "stall") and i == 1:
            return
    yield openai_chunk({}, "stop")
    yield openai_chunk(None, usage={"prompt_tokens": 9, "completion_tokens": 2, "total_tokens": 11})
    yield "data: [DONE]\n\n"


WORDS = ("the", "orders", "table", "holds", "one", "row", "per", "order", "and", "its", "total", "is", "a",
         "numeric", "value", "grouped", "by", "customer", "so", "sum", "over", "month", "gives", "revenue")


def answer_deltas(n, tag=""):
    """A long Markdown answer in n text pieces, the way a model streams one: headings,
    paragraphs of words, lists and SQL code boxes, ending with "End of answer.". With
    a tag, every heading and paragraph names it and its step, so none repeats."""
    out = []
    k = 0
    while len(out) < n - 1:
        k += 1
        out.append("## Step %d%s\n\n" % (k, " of " + tag if tag else ""))
        words = [WORDS[(k + w) % len(WORDS)] + (" " if w < 59 else ".\n\n") for w in range(60)]
        if tag:
            words[0] = "%s %d %s" % (tag, k, words[0])
        out += words
        for item in range(4):
            out += ["- ", "`col_%d`" % item, " holds ", "value %d.%d\n" % (k, item)]
        out += ["\n", "```sql\n"]
        for line in range(6):
            out += ["SELECT ", "c%d" % line, " FROM ", "orders", " WHERE id = %d;\n" % k]
        out.append("```\n\n")
    out = out[:max(n - 1, 0)]
    if sum(1 for d in out if d.startswith("```")) % 2:
        out.append("\n```\n\nEnd of answer.")
    else:
        out.append("\n\nEnd of answer.")
    return out


def anthropic_event(name, obj):
    return "event: " + name + "\ndata: " + json.dumps(obj, separators=(",", ":")) + "\n\n"


def anthropic_stream(scenario):
    yield anthropic_event("message_start", {"type": "message_start", "message": {
        "id": "msg_fake", "type": "message", "role": "assistant", "content": [], "model": "fake",
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 25, "output_tokens": 1}}})
    yield anthropic_event("content_block_start", {"type": "content_block_start", "index": 0,
                                                  "content_block": {"type": "text", "text": ""}})
    yield anthropic_event("ping", {"type": "ping"})
    yield anthropic_event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                  "delta": {"type": "text_delta", "text": "Hello"}})
    yield anthropic_event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                  "delta": {"type": "text_delta", "text": " world"}})
    if scenario == "drop":
        return
    yield anthropic_event("content_block_stop", {"type": "content_block_stop", "index": 0})
    stop = "end_turn"
    if scenario == "tools":
        stop = "tool_use"
        yield anthropic_event("content_block_start", {"type": "content_block_start", "index": 1, "content_block": {
            "type": "tool_use", "id": "toolu_01", "name": "run_query", "input": {}}})
        yield anthropic_event("content_block_delta", {"type": "content_block_delta", "index": 1, "delta": {
            "type": "input_json_delta", "partial_json": ""}})
        yield anthropic_event("content_block_delta", {"type": "content_block_delta", "index": 1, "delta": {
            "type": "input_json_delta", "partial_json": "{\"sql\": \"SEL"}})
        yield anthropic_event("content_block_delta", {"type": "content_block_delta", "index": 1, "delta": {
            "type": "input_json_delta", "partial_json": "ECT 1\"}"}})
        yield anthropic_event("content_block_stop", {"type": "content_block_stop", "index": 1})
    yield anthropic_event("message_delta", {"type": "message_delta", "delta": {
        "stop_reason": stop, "stop_sequence": None}, "usage": {"output_tokens": 15}})
    yield anthropic_event("message_stop", {"type": "message_stop"})


def gemini_stream(scenario):
    def chunk(parts, finish=None, usage=None):
        cand = {"content": {"parts": parts, "role": "model"}, "index": 0}
        if finish:
            cand["finishReason"] = finish
        obj = {"candidates": [cand], "modelVersion": "gemini-2.0-flash", "responseId": "resp-fake"}
        if usage:
            obj["usageMetadata"] = usage
        return sse(obj)
    yield chunk([{"text": "Hello"}])
    if scenario == "drop":
        return
    if scenario == "tools":
        yield chunk([{"functionCall": {"name": "run_query", "args": {"sql": "SELECT 1"}}},
                     {"functionCall": {"name": "list_tables", "args": {}}}], "STOP")
    else:
        yield chunk([{"text": " world"}], "STOP")
    yield chunk([], None, {"promptTokenCount": 4, "candidatesTokenCount": 2, "totalTokenCount": 6})


def ollama_stream(scenario, model):
    def line(obj):
        return json.dumps(obj, separators=(",", ":")) + "\n"
    base = {"model": model, "created_at": "2025-01-01T00:00:00Z"}
    yield line(dict(base, message={"role": "assistant", "content": "Hello"}, done=False))
    if scenario == "drop":
        return
    if scenario == "tools":
        yield line(dict(base, message={"role": "assistant", "content": "", "tool_calls": [
            {"function": {"name": "run_query", "arguments": {"sql": "SELECT 1"}}},
            {"function": {"name": "list_tables", "arguments": {}}}]}, done=False))
    else:
        yield line(dict(base, message={"role": "assistant", "content": " world"}, done=False))
    yield line(dict(base, message={"role": "assistant", "content": ""}, done_reason="stop", done=True,
                    total_duration=1, load_duration=1, prompt_eval_count=5, prompt_eval_duration=1,
                    eval_count=2, eval_duration=1))
    yield line({"model": model, "message": {"role": "assistant", "content": "after done"}, "done": False})


def main():
    port_file = sys.argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
