/**
 * The chat side of the assistant panel, apart from the page: the records the
 * chat commands answer, how an answer is cut into Markdown and code boxes,
 * which code may run without asking, and the one-line summary of each tool
 * call the assistant made.
 */

export interface ContentBlockText {
	kind: 'text';
	text: string;
}
export interface ContentBlockToolUse {
	kind: 'tool_use';
	tool_use: { id: string; name: string; input: unknown };
}
export interface ContentBlockToolResult {
	kind: 'tool_result';
	tool_result: {
		tool_use_id: string;
		content: { kind: 'text'; text: string } | { kind: 'json'; json: unknown };
		is_error: boolean;
	};
}
export type ContentBlock = ContentBlockText | ContentBlockToolUse | ContentBlockToolResult;

export interface ChatMessage {
	id: string;
	conversation_id: string;
	role: 'user' | 'assistant' | 'system';
	content: string;
	created_at: string;
	blocks?: ContentBlock[];
}

export interface Conversation {
	id: string;
	provider_type: string;
	model: string;
	title: string;
	connection_id?: string;
	database?: string;
	created_at: string;
	updated_at: string;
}

export interface TokenUsage {
	prompt_tokens: number;
	completion_tokens: number;
	total_tokens: number;
}

export interface ChatResponse {
	conversation_id: string;
	message_id: string;
	content: string;
	model: string;
	usage: TokenUsage | null;
}

export type StreamEvent =
	| { type: 'delta'; content: string }
	| { type: 'tool_use_start'; id: string; name: string }
	| { type: 'tool_use_input_delta'; id: string; partial_json: string }
	| { type: 'tool_use_complete'; id: string; name: string; input: unknown }
	| { type: 'done'; message_id: string; usage: TokenUsage | null; stop_reason?: string }
	| { type: 'error'; message: string };

export const EXAMPLE_PROMPTS = [
	'Show me all users who signed up this month',
	'Find the top 10 products by revenue',
	'Explain this query'
] as const;

/** Connection id + "::" + database (empty when none); none without a connection. */
export function scopeKey(connectionId: string | null | undefined, database: string | null | undefined): string | null {
	return connectionId ? `${connectionId}::${database ?? ''}` : null;
}

/** The text a message shows: its text blocks in order, else its content. */
export function messageText(message: Pick<ChatMessage, 'content' | 'blocks'>): string {
	if (!message.blocks) return message.content;
	return message.blocks
		.filter((b): b is ContentBlockText => b.kind === 'text')
		.map((b) => b.text)
		.join('\n\n');
}

export type Segment = { kind: 'markdown'; text: string } | { kind: 'code'; language: string; code: string };

const FENCE = /```([A-Za-z0-9_+-]*)[ \t]*\r?\n([\s\S]*?)```/g;

/** Markdown between fenced code blocks, and each block with its language ("sql" when none). */
export function splitAnswer(text: string): Segment[] {
	const { closed, end } = splitClosed(text, 0);
	if (text.slice(end).trim()) closed.push({ kind: 'markdown', text: text.slice(end) });
	return closed;
}

/** A segment of an answer and where its text lies in it. */
export interface PlacedSegment {
	start: number;
	end: number;
	segment: Segment;
}

/**
 * The segments of `text` from `from` up to the end of its last closed code
 * block, each with where it lies, and where that end is (`from` when none
 * closes). Text that grows at its end never changes what comes before a
 * closed block, so an answer that streams in is cut again only after it.
 */
export function splitClosedAt(text: string, from: number): { segments: PlacedSegment[]; end: number } {
	const segments: PlacedSegment[] = [];
	const fence = new RegExp(FENCE.source, 'g');
	fence.lastIndex = from;
	let last = from;
	for (let m = fence.exec(text); m; m = fence.exec(text)) {
		const at = m.index;
		if (at > last && text.slice(last, at).trim()) segments.push({ start: last, end: at, segment: { kind: 'markdown', text: text.slice(last, at) } });
		const end = at + m[0].length;
		segments.push({ start: at, end, segment: { kind: 'code', language: (m[1] || 'sql').toLowerCase(), code: (m[2] ?? '').replace(/\r?\n$/, '') } });
		last = end;
	}
	return { segments, end: last };
}

/** Where the last code block closed in `text` after `from` ends; `from` when none closes. */
export function lastClosedEnd(text: string, from: number): number {
	const fence = new RegExp(FENCE.source, 'g');
	fence.lastIndex = from;
	let last = from;
	for (let m = fence.exec(text); m; m = fence.exec(text)) last = m.index + m[0].length;
	return last;
}

/** The segments of `text` from `from` up to the end of its last closed code block, and where that end is. */
export function splitClosed(text: string, from: number): { closed: Segment[]; end: number } {
	const { segments, end } = splitClosedAt(text, from);
	return { closed: segments.map((s) => s.segment), end };
}

/** One tool call as shown under an answer. */
export interface ToolCallLine {
	id: string;
	tool: string;
	/** The statement, key or collection the call was about, when it names one. */
	target: string;
	/** "refused", "error", "N rows" or empty while no result is known. */
	outcome: string;
}

const TARGET_KEYS = ['statement', 'sql', 'query', 'key', 'pattern', 'collection', 'table', 'tables', 'filter'];

function targetOf(input: unknown): string {
	if (!input || typeof input !== 'object') return '';
	const record = input as Record<string, unknown>;
	for (const k of TARGET_KEYS) {
		const v = record[k];
		if (typeof v === 'string' && v) return v;
		if (Array.isArray(v) && v.length && v.every((x) => typeof x === 'string')) return v.join(', ');
		if (v && typeof v === 'object') return JSON.stringify(v);
	}
	return '';
}

function rowsIn(value: unknown): number | null {
	if (Array.isArray(value)) return value.length;
	if (!value || typeof value !== 'object') return null;
	const r = value as Record<string, unknown>;
	for (const k of ['row_count', 'rowCount', 'returned']) {
		if (typeof r[k] === 'number') return r[k] as number;
	}
	if (Array.isArray(r.rows)) return r.rows.length;
	return null;
}

/** "3 tables", "1 column": the first list a result holds, named after its key. */
function listIn(value: unknown): string | null {
	if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
	for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
		if (!Array.isArray(v)) continue;
		const noun = v.length === 1 && k.endsWith('s') ? k.slice(0, -1) : k;
		return `${v.length} ${noun}`;
	}
	return null;
}

function outcomeOf(result: ContentBlockToolResult['tool_result']): string {
	const text = result.content.kind === 'text' ? result.content.text : JSON.stringify(result.content.json);
	if (result.is_error) return /refus|reject|read[- ]only|not allowed|blocked|cannot be auto-executed/i.test(text) ? 'refused' : 'error';
	let value: unknown = result.content.kind === 'json' ? result.content.json : undefined;
	if (value === undefined) {
		try {
			value = JSON.parse(text);
		} catch {
			return 'done';
		}
	}
	const n = rowsIn(value);
	if (n !== null) return `${n} ${n === 1 ? 'row' : 'rows'}`;
	return listIn(value) ?? 'done';
}

/** The tool calls of a stored answer, with their outcomes, in call order. */
export function toolLinesFromBlocks(blocks: ContentBlock[] | undefined): ToolCallLine[] {
	if (!blocks) return [];
	const lines: ToolCallLine[] = [];
	for (const b of blocks) {
		if (b.kind === 'tool_use') lines.push({ id: b.tool_use.id, tool: b.tool_use.name, target: targetOf(b.tool_use.input), outcome: '' });
	}
	for (const b of blocks) {
		if (b.kind !== 'tool_result') continue;
		const line = lines.find((l) => l.id === b.tool_result.tool_use_id);
		if (line) line.outcome = outcomeOf(b.tool_result);
	}
	return lines;
}

/** A line for a call seen while the answer streams (no outcome yet). */
export function toolLineFromEvent(event: { id: string; name: string; input: unknown }): ToolCallLine {
	return { id: event.id, tool: event.name, target: targetOf(event.input), outcome: '' };
}
