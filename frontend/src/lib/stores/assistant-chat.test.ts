import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AiProviderConfig } from '$lib/assistant/providers';
import type { ChatMessage, ChatResponse, Conversation, StreamEvent } from '$lib/assistant/chat';

const chat = {
	send: vi.fn<(request: Record<string, unknown>) => Promise<ChatResponse>>(),
	cancel: vi.fn<(id: string) => Promise<boolean>>(),
	conversations: vi.fn<(c?: string, d?: string) => Promise<Conversation[]>>(),
	messages: vi.fn<(id: string) => Promise<ChatMessage[]>>(),
	remove: vi.fn<(id: string) => Promise<null>>(),
	subscribe: vi.fn<(id: string, h: (e: StreamEvent) => void) => Promise<() => void>>()
};
const warnings: string[] = [];
vi.mock('$lib/services/assistant-provider-service', () => ({ assistantProviderService: { list: async () => [] } }));
vi.mock('$lib/services/assistant-chat-service', () => ({ assistantChatService: chat }));
vi.mock('$lib/stores/notifications.svelte', () => ({
	notificationQueue: { push: (_type: string, title: string) => warnings.push(title) }
}));

const { AssistantStore, FIRST_SHARE, FRAME_SHARE, closedShare, frameShare } = await import('./assistant.svelte');

const config: AiProviderConfig = {
	id: 'cfg',
	provider_type: 'custom',
	display_name: 'fake',
	api_key: '',
	base_url: '',
	default_model: 'm',
	custom_headers: {},
	models: [],
	is_connected: true,
	created_at: '',
	updated_at: ''
};
const conversation = (id: string): Conversation => ({ id, provider_type: 'custom', model: 'm', title: id, created_at: '', updated_at: '' });
const message = (id: string, role: 'user' | 'assistant', content: string): ChatMessage => ({ id, conversation_id: 'x', role, content, created_at: '' });

function ready() {
	const store = new AssistantStore();
	store.providerConfigs = [config];
	store.select(config);
	return store;
}

describe('sending a message', () => {
	let handler: ((e: StreamEvent) => void) | null;
	let unlisten: ReturnType<typeof vi.fn>;
	beforeEach(() => {
		for (const f of Object.values(chat)) f.mockReset();
		warnings.length = 0;
		handler = null;
		unlisten = vi.fn();
		chat.subscribe.mockImplementation(async (_id, h) => {
			handler = h;
			return unlisten as unknown as () => void;
		});
		chat.conversations.mockResolvedValue([]);
		chat.messages.mockResolvedValue([]);
	});

	it('needs a provider and a model, and sends nothing without them', async () => {
		const store = new AssistantStore();
		await store.send('hi');
		store.providerConfigs = [config];
		store.select(config);
		store.selectedModel = null;
		await store.send('hi');
		await ready().send('   ');
		expect(warnings).toEqual(['No AI provider selected', 'No model selected']);
		expect(chat.send).not.toHaveBeenCalled();
	});

	it('streams deltas, then shows the stored answer and releases the stream', async () => {
		const store = ready();
		await store.setScope('conn', 'shop');
		let finish!: (r: ChatResponse) => void;
		chat.send.mockImplementation(() => new Promise((r) => (finish = r)));
		const sent = store.send('  count users  ');
		await vi.waitFor(() => expect(chat.send).toHaveBeenCalled());
		expect(store.streaming).toBe(true);
		expect(store.messages.map((m) => m.content)).toEqual(['count users']);
		handler!({ type: 'delta', content: 'SELECT ' });
		handler!({ type: 'tool_use_complete', id: 't1', name: 'list_tables', input: {} });
		handler!({ type: 'delta', content: 'count(*)' });
		await vi.waitFor(() => expect(store.streamText).toBe('SELECT count(*)'));
		expect(store.streamTools.map((t) => t.tool)).toEqual(['list_tables']);
		const request = chat.send.mock.calls[0]![0];
		expect(request).toMatchObject({ provider_type: 'custom', provider_config_id: 'cfg', model: 'm', message: 'count users', connection_id: 'conn', database: 'shop' });
		expect(request.conversation_id).toBeUndefined();
		const streamedKey = `stream:${String(request.stream_id)}`;

		const stored = { ...message('a1', 'assistant', 'SELECT count(*)'), blocks: [{ kind: 'text' as const, text: 'SELECT count(*)' }] };
		chat.messages.mockResolvedValue([message('u1', 'user', 'count users'), stored]);
		finish({ conversation_id: 'c1', message_id: 'a1', content: 'SELECT count(*)', model: 'm', usage: null });
		await sent;
		expect(store.streaming).toBe(false);
		expect(store.streamId).toBeNull();
		expect(store.activeConversationId).toBe('c1');
		expect(store.messages.at(-1)).toEqual(stored);
		// Drawn where the streamed answer was drawn, under its key; other messages keep their ids.
		expect(store.viewKey(stored)).toBe(streamedKey);
		expect(store.viewKey(store.messages[0]!)).toBe(store.messages[0]!.id);
		expect(unlisten).toHaveBeenCalled();
		handler!({ type: 'delta', content: 'late' });  // after the send returned: not shown
		expect(store.streamText).toBe('');
	});

	it('turns a failed send into an error answer, and stop cancels the running stream', async () => {
		const store = ready();
		let fail!: (e: unknown) => void;
		chat.send.mockImplementation(() => new Promise((_r, j) => (fail = j)));
		chat.cancel.mockResolvedValue(true);
		const sent = store.send('hi');
		await vi.waitFor(() => expect(chat.send).toHaveBeenCalled());
		const streamId = store.streamId;
		await store.stop();
		expect(chat.cancel).toHaveBeenCalledWith(streamId);
		fail({ code: 'AI_005', message: 'AI streaming failed' });
		await sent;
		expect(store.messages.at(-1)?.content).toBe('Error: AI streaming failed');
		expect(store.streaming).toBe(false);
	});
});

describe('conversations follow the scope', () => {
	beforeEach(() => {
		for (const f of Object.values(chat)) f.mockReset();
	});

	it('restores the conversation last used on A after A → B → A', async () => {
		chat.conversations.mockImplementation(async (_c, d) => (d === 'A' ? [conversation('a-new'), conversation('a-old')] : [conversation('b1')]));
		chat.messages.mockImplementation(async (id) => [message(`${id}-m`, 'user', id)]);
		const store = ready();
		await store.setScope('conn', 'A');
		expect(store.activeConversationId).toBe('a-new');  // nothing remembered: the newest
		await store.openConversation('a-old');
		await store.setScope('conn', 'B');
		expect(store.activeConversationId).toBe('b1');
		await store.setScope('conn', 'A');
		expect(store.activeConversationId).toBe('a-old');
		expect(store.messages.map((m) => m.content)).toEqual(['a-old']);
		await store.setScope(null, null);
		expect(store.messages).toEqual([]);
	});

	it('falls back to an empty chat when a conversation cannot be read, and discard deletes the active one', async () => {
		chat.conversations.mockResolvedValue([conversation('c1')]);
		chat.messages.mockRejectedValueOnce(new Error('gone'));
		const store = ready();
		await store.setScope('conn', 'A');
		expect(store.activeConversationId).toBeNull();
		chat.messages.mockResolvedValue([message('m', 'user', 'x')]);
		await store.openConversation('c1');
		chat.remove.mockResolvedValue(null);
		chat.conversations.mockResolvedValue([]);
		await store.discard();
		expect(chat.remove).toHaveBeenCalledWith('c1');
		expect([store.activeConversationId, store.messages.length, store.conversations.length]).toEqual([null, 0, 0]);
	});
});

describe('a frame share of the pending text', () => {
	it.each([
		['shorter than the share: all of it', 'one\ntwo', 100, 'one\ntwo'],
		['ends on the last line break past the middle', 'aaaa\nbbbb\ncccc', 12, 'aaaa\nbbbb\n'],
		['a line break before the middle is not waited for', 'a\nbbbbbbbbbbbb', 8, 'a\nbbbbbb'],
		['never between the halves of a surrogate pair', 'abc\u{1F600}def', 4, 'abc'],
		['a pair whole before the cut is kept', 'ab\u{1F600}def', 4, 'ab\u{1F600}']
	])('%s', (_, text, share, expected) => {
		expect(frameShare(text, share)).toBe(expected);
	});
});

describe('the pending text up to the last code block it closes', () => {
	const box = (n: number) => '```sql\nSELECT ' + n + ';\n```';
	// [case, shown, pending, where the last block of `shown` closed, what of `pending` goes at once]
	it.each([
		['no code block: nothing goes at once', 'intro ', 'more words', 0, ''],
		['through the last block that closes in it', 'intro\n', `${box(1)}\ntext\n${box(2)}\ntail`, 0, `${box(1)}\ntext\n${box(2)}`],
		['a block opened in what is shown and closed in what is pending', 'intro\n```sql\nSELECT 1', ';\n```\nafter', 0, ';\n```'],
		['a block still open is not cut', 'intro\n', '```sql\nSELECT 1;\n', 0, ''],
		['read from where the last block closed', `${box(1)}\nx`, `y\n${box(2)}\nz`, box(1).length, `y\n${box(2)}`]
	])('%s', (_, shown, pending, from, through) => {
		const got = closedShare(shown, pending, from);
		expect(pending.slice(0, got.length)).toBe(through);
		if (through) expect(got.closedEnd).toBe(shown.length + through.length);
	});
});

describe('streamed text reaches the page at most once a frame', () => {
	let handler: ((e: StreamEvent) => void) | null;
	let frames: FrameRequestCallback[];
	let finish: (r: ChatResponse) => void;
	let fail: (e: unknown) => void;

	const runFrames = () => {
		const due = frames;
		frames = [];
		for (const f of due) f(0);
	};
	const delta = (content: string) => handler!({ type: 'delta', content });
	const response = (content: string): ChatResponse => ({ conversation_id: 'c1', message_id: 'a1', content, model: 'm', usage: null });

	async function streaming() {
		const store = ready();
		await store.setScope('conn', 'shop');
		const sent = store.send('question');
		await vi.waitFor(() => expect(chat.send).toHaveBeenCalled());
		return { store, sent };
	}

	beforeEach(() => {
		for (const f of Object.values(chat)) f.mockReset();
		handler = null;
		frames = [];
		vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
		vi.stubGlobal('cancelAnimationFrame', () => {});
		chat.subscribe.mockImplementation(async (_id, h) => {
			handler = h;
			return () => {};
		});
		chat.conversations.mockResolvedValue([]);
		chat.messages.mockRejectedValue(new Error('not stored'));
		chat.cancel.mockResolvedValue(true);
		chat.send.mockImplementation(
			() =>
				new Promise((resolve, reject) => {
					finish = resolve;
					fail = reject;
				})
		);
	});
	afterEach(() => {
		vi.unstubAllGlobals();
		vi.restoreAllMocks();
		vi.useRealTimers();
	});

	it('gathers many deltas into one change per frame, with the same final text', async () => {
		const { store, sent } = await streaming();
		const pieces = Array.from({ length: 5000 }, (_, i) => (i % 50 === 49 ? `w${i}\n\n` : `w${i} `));
		for (const p of pieces.slice(0, 1000)) delta(p);
		expect(store.streamText).toBe('');
		expect(frames).toHaveLength(1);
		// The answer's first frame draws about what the panel shows, the next one the rest.
		runFrames();
		expect(pieces.slice(0, 1000).join('').startsWith(store.streamText)).toBe(true);
		expect(store.streamText.length).toBeLessThanOrEqual(FIRST_SHARE);
		runFrames();
		expect(store.streamText).toBe(pieces.slice(0, 1000).join(''));
		// The frame after a share measures what it cost.
		runFrames();
		expect(frames).toHaveLength(0);
		for (const p of pieces.slice(1000)) delta(p);
		delta('');
		expect(frames).toHaveLength(1);
		while (frames.length) {
			runFrames();
			await Promise.resolve();
		}
		expect(store.streamText).toBe(pieces.join(''));
		finish(response(pieces.join('')));
		await sent;
		expect(store.messages.at(-1)?.content).toBe(pieces.join(''));
	});

	it('hands a backlog over a share a frame, fitted to what the shares cost, and shows the answer after the last', async () => {
		// Each reading of the clock is 8 ms after the one before: every share costs 8 ms to draw.
		let clock = 0;
		vi.spyOn(performance, 'now').mockImplementation(() => (clock += 8));
		chat.messages.mockResolvedValue([message('a1', 'assistant', 'stored')]);
		const { store, sent } = await streaming();
		const text = 'x'.repeat(400_000);
		delta(text);
		finish(response(text));
		const shares: number[] = [];
		while (frames.length) {
			// The streamed answer stays while any of its text is still to be drawn.
			expect(store.messages.some((m) => m.id === 'a1')).toBe(false);
			const before = store.streamText.length;
			runFrames();
			shares.push(store.streamText.length - before);
			await Promise.resolve();
		}
		// The answer's first share is what the panel shows, the next the first measured share;
		// 8 ms for it: the next is what the budget draws at that cost; then the cost per character
		// is the mean of the last two measures.
		expect(shares.slice(0, 3)).toEqual([FIRST_SHARE, FRAME_SHARE.start, (FRAME_SHARE.start * FRAME_SHARE.budgetMs) / 8]);
		expect(shares[3]).toBeGreaterThan(shares[2]!);
		expect(shares.reduce((a, b) => a + b)).toBe(text.length);
		await sent;
		expect(store.streamText).toBe('');
		// Without tool calls the command's reply, sent once the answer has committed, is the answer: not read back.
		expect(store.messages.at(-1)).toMatchObject({ id: 'a1', conversation_id: 'c1', role: 'assistant', content: text });
		expect(chat.messages).not.toHaveBeenCalled();
	});

	it('counts the window laying a share out after the scripts: a share cheap to read but slow to draw stays small', async () => {
		// The page's scripts take no time; each frame, its layout and painting, 40 ms.
		let clock = 0;
		vi.spyOn(performance, 'now').mockImplementation(() => clock);
		const { store, sent } = await streaming();
		const text = 'word '.repeat(40_000);
		delta(text);
		const shares: number[] = [];
		for (let i = 0; i < 4; i++) {
			const before = store.streamText.length;
			runFrames();
			await Promise.resolve();
			clock += 40;
			shares.push(store.streamText.length - before);
		}
		expect(shares).toEqual([FIRST_SHARE, FRAME_SHARE.start, FRAME_SHARE.min, FRAME_SHARE.min]);
		store.flushStream();
		finish(response(text));
		await sent;
	});

	it('sizes the next share by the last one at once when it cost more than the ones before', async () => {
		// The first measured share costs 8 ms, the next twice as much per character.
		let clock = 0;
		vi.spyOn(performance, 'now').mockImplementation(() => clock);
		const { store, sent } = await streaming();
		const text = 'word '.repeat(40_000);
		delta(text);
		const shares: number[] = [];
		for (let i = 0; i < 4; i++) {
			const before = store.streamText.length;
			runFrames();
			await Promise.resolve();
			const share = store.streamText.length - before;
			shares.push(share);
			if (i === 1) clock += 8;
			if (i === 2) clock += (share / FRAME_SHARE.start) * 16;
		}
		const second = (FRAME_SHARE.start * FRAME_SHARE.budgetMs) / 8;
		expect(shares).toEqual([FIRST_SHARE, FRAME_SHARE.start, second, second / 2]);
		store.flushStream();
		finish(response(text));
		await sent;
	});

	it('never hands over less than the smallest share, however long the shares take', async () => {
		let clock = 0;
		vi.spyOn(performance, 'now').mockImplementation(() => (clock += 1000));
		const { store, sent } = await streaming();
		delta('y'.repeat(100_000));
		runFrames();
		await Promise.resolve();
		runFrames();
		await Promise.resolve();
		runFrames();
		expect(store.streamText.length).toBe(FIRST_SHARE + FRAME_SHARE.start + FRAME_SHARE.min);
		store.flushStream();
		finish(response('y'));
		await sent;
	});

	it('shows the text before a tool call ahead of its line, and keeps what follows in order', async () => {
		const { store, sent } = await streaming();
		const seen: [string, string[]][] = [];
		delta('Let me look ');
		delta('at the tables.');
		handler!({ type: 'tool_use_complete', id: 't1', name: 'list_tables', input: {} });
		seen.push([store.streamText, store.streamTools.map((t) => t.tool)]);
		delta(' Now the schema.');
		handler!({ type: 'tool_use_complete', id: 't2', name: 'get_table_schema', input: { tables: ['users'] } });
		seen.push([store.streamText, store.streamTools.map((t) => t.tool)]);
		delta(' Done.');
		runFrames();
		seen.push([store.streamText, store.streamTools.map((t) => t.tool)]);
		expect(seen).toEqual([
			['Let me look at the tables.', ['list_tables']],
			['Let me look at the tables. Now the schema.', ['list_tables', 'get_table_schema']],
			['Let me look at the tables. Now the schema. Done.', ['list_tables', 'get_table_schema']]
		]);
		finish(response('x'));
		await sent;
	});

	it('"Stop generating" shows what arrived at once and the answer keeps it', async () => {
		const { store, sent } = await streaming();
		delta('Counting rows ');
		delta('step by step');
		await store.stop();
		expect(chat.cancel).toHaveBeenCalledWith(store.streamId);
		expect(store.streamText).toBe('Counting rows step by step');
		finish(response('Counting rows step by step'));
		await sent;
		expect(store.messages.at(-1)?.content).toBe('Counting rows step by step');
	});

	it('ends a failed turn with its error, and no frame left over brings streamed text back', async () => {
		const { store, sent } = await streaming();
		delta('partial ');
		runFrames();
		delta('answer');
		fail({ code: 'AI_005', message: 'AI streaming failed' });
		await sent;
		runFrames();
		expect(store.messages.at(-1)?.content).toBe('Error: AI streaming failed');
		expect([store.streaming, store.streamText]).toEqual([false, '']);
	});

	it('a frame that comes late, the text waiting, draws a share of it and not the whole backlog', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		vi.stubGlobal('document', { visibilityState: 'visible' });
		const { store, sent } = await streaming();
		const text = 'word '.repeat(24_000);
		delta(text);
		// The page was busy: the fallback timer runs before any frame.
		vi.advanceTimersByTime(100);
		expect(store.streamText.length).toBe(FIRST_SHARE);
		vi.advanceTimersByTime(100);
		expect(store.streamText.length).toBeLessThan(text.length);
		frames = [];
		store.flushStream();
		finish(response(text));
		await sent;
		vi.unstubAllGlobals();
	});

	it('shows the text within a moment when no frame comes (a hidden window)', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const { store, sent } = await streaming();
		delta('hidden ');
		delta('window');
		expect(store.streamText).toBe('');
		vi.advanceTimersByTime(100);
		expect(store.streamText).toBe('hidden window');
		frames = []; // the frame never came; a stale one must not run twice
		finish(response('hidden window'));
		await sent;
	});
});
