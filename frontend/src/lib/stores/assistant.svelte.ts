/**
 * The assistant panel's state: open or not, the disclaimer, the provider
 * configurations and the selected provider and model, and the chat: the
 * conversation of the current scope (connection and database), its
 * messages, the streaming answer and the conversation last used per scope.
 */
import { readText } from '$lib/client/storage';
import type { AiProviderConfig, ProviderType } from '$lib/assistant/providers';
import {
	lastClosedEnd,
	scopeKey,
	toolLineFromEvent,
	type ChatMessage,
	type Conversation,
	type StreamEvent,
	type ToolCallLine
} from '$lib/assistant/chat';
import { assistantProviderService } from '$lib/services/assistant-provider-service';
import { assistantChatService } from '$lib/services/assistant-chat-service';
import { notificationQueue } from '$lib/stores/notifications.svelte';
import { assistantOpen, OpenFlag } from '$lib/stores/open-flags.svelte';
import { randomUuid } from '$lib/stores/ids';
import { uiSettingsStore } from '$lib/stores/ui-settings.svelte';

/** Where the chat works: the active connection and database, if any. */
export interface ChatScope {
	connectionId: string | null;
	database: string | null;
}

function errorText(error: unknown): string {
	if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string' && error.message)
		return error.message;
	if (typeof error === 'string' && error) return error;
	return 'Failed to send message';
}

// Where earlier versions kept the acknowledgement; still read so that nobody is asked twice.
const LEGACY_DISCLAIMER_KEY = 'korvanest:assistant:disclaimer-accepted';

/** When no frame comes (a hidden window), pending text is shown after this long. */
const FLUSH_FALLBACK_MS = 100;

/**
 * How much pending text a frame hands to the answer. Reading and drawing
 * Markdown costs the web view a few milliseconds a KB, and a model or a busy
 * core can deliver far more than a frame's worth at once (a 30 KB batch drew
 * in one frame of some 150 ms). A frame takes what its whole work on a share
 * is expected to do in `budgetMs`, by the cost per character the last shares
 * took; the first share is `start`. That work is measured to the start of the
 * next frame: reading the text and building its nodes cost little for a long
 * paragraph, whose cost is the window laying out and painting its new lines
 * after the page's scripts (a 33 KB share of one had taken a frame of 53 ms).
 * A frame costs about as much for a small share as for a large one, and more
 * as the answer grows, so a share is never less than `min`: smaller ones
 * would add more frames, and their cost, than they take from the longest.
 */
export const FRAME_SHARE = { start: 8 * 1024, min: 8 * 1024, max: 1024 * 1024, budgetMs: 32 } as const;

/**
 * The first share of an answer: about what the panel shows of it. The frame
 * its first text lands in also builds the answer's element and lays the
 * list out anew (some 60 ms for the 8 KB of a share, as much again for every
 * 8 KB more), so it draws what is on screen and the rest follows.
 */
export const FIRST_SHARE = 2048;

/**
 * The first `share` characters of `text` or a little less: up to its last
 * line break past the middle, so that a frame ends on a whole line, and never
 * between the two halves of a surrogate pair.
 */
export function frameShare(text: string, share: number): string {
	if (text.length <= share) return text;
	const line = text.lastIndexOf('\n', share - 1);
	let end = line >= share / 2 ? line + 1 : share;
	const code = text.charCodeAt(end - 1);
	if (code >= 0xd800 && code <= 0xdbff) end--;
	return text.slice(0, end);
}

/**
 * The pending text up to the end of the last code block it closes: the
 * answer draws only its last parts at once whatever the length of the text
 * before them (see AnswerProgress), so that much goes in one frame. `from` is
 * where the last code block closed in `shown` (none is open after it).
 * Answers that length and where the block closes in the whole text.
 */
export function closedShare(shown: string, pending: string, from: number): { length: number; closedEnd: number } {
	// Only the text after the last closed block is read again, not the whole answer.
	const start = Math.min(from, shown.length);
	const end = start + lastClosedEnd(shown.slice(start) + pending, 0);
	return end > shown.length ? { length: end - shown.length, closedEnd: end } : { length: 0, closedEnd: Math.max(from, end) };
}

/** The list key of the answer streaming in a turn. */
export function streamKey(streamId: string): string {
	return `stream:${streamId}`;
}

export class AssistantStore {
	/** The panel open or not: the flag the title bar and the shortcut read. */
	get open(): boolean {
		return this.shown.value;
	}
	set open(value: boolean) {
		this.shown.value = value;
	}
	/** Acknowledged for good (the setting) or for this session ("Got it" without the box ticked). */
	disclaimerAccepted = $state(uiSettingsStore.aiDisclaimerAcknowledged || readText(LEGACY_DISCLAIMER_KEY) === 'true');
	/** Models the provider listed, per configuration id; fetched once, when the picker first opens. */
	fetchedModels = $state<Record<string, string[]>>({});
	#fetchingModels = new Set<string>();
	providerConfigs = $state<AiProviderConfig[]>([]);
	selectedProviderType = $state<ProviderType | null>(null);
	selectedConfigId = $state<string | null>(null);
	selectedModel = $state<string | null>(null);
	settingsOpen = $state(false);
	settingsProvider = $state<ProviderType>('openai');
	settingsConfigId = $state<string | null>(null);

	conversations = $state<Conversation[]>([]);
	activeConversationId = $state<string | null>(null);
	messages = $state<ChatMessage[]>([]);
	streaming = $state(false);
	streamId = $state<string | null>(null);
	streamText = $state('');
	/** The tool calls of the answer being streamed, as they complete. */
	streamTools = $state<ToolCallLine[]>([]);
	scope = $state<ChatScope>({ connectionId: null, database: null });
	readonly #remembered = new Map<string, string>();
	#scopeKey: string | null = null;
	/**
	 * Text that arrived since the last frame. A long answer comes as thousands
	 * of deltas; each change of `streamText` draws the answer again, so the
	 * deltas are collected here and handed over at most once a frame.
	 */
	#pendingText = '';
	/** Where the last code block of `streamText` closes. */
	#closedEnd = 0;
	/**
	 * The stored answer that takes the place of a streamed one is drawn in the
	 * same place of the list under the same key, so what the stream drew stays
	 * on screen: laying a long answer out again costs a second or more.
	 */
	readonly #viewKeys = new Map<string, string>();
	#frame: number | null = null;
	#timer: ReturnType<typeof setTimeout> | null = null;
	/** What the page's work on a share cost per character, as last measured; null before any. */
	#costPerChar: number | null = null;
	/** Whether the last share left text for later frames: the next frame draws another. */
	#sharing = false;
	/** Called once no text is pending. */
	#drainWaiters: (() => void)[] = [];

	constructor(private readonly shown: OpenFlag = new OpenFlag()) {}

	toggle(): void {
		this.open = !this.open;
	}
	close(): void {
		this.open = false;
	}
	acceptDisclaimer(dontShowAgain = false): void {
		this.disclaimerAccepted = true;
		if (dontShowAgain) uiSettingsStore.setAiDisclaimerAcknowledged(true);
	}

	/**
	 * The picker's models: what the provider listed first, then the models the
	 * user wrote into the configuration (an endpoint may serve models it does not
	 * list), else the catalogue's defaults.
	 */
	modelChoices(config: AiProviderConfig | null, defaults: readonly string[]): string[] {
		if (!config) return [];
		const listed = [...(this.fetchedModels[config.id] ?? []), ...config.models];
		return listed.length ? [...new Set(listed)] : [...defaults];
	}

	/** Asks the provider for its models, once per configuration and only while it is connected; a failure keeps the other lists. */
	async fetchModels(config: AiProviderConfig | null): Promise<void> {
		if (!config || !config.is_connected || this.fetchedModels[config.id] || this.#fetchingModels.has(config.id)) return;
		this.#fetchingModels.add(config.id);
		try {
			const models = await assistantProviderService.models(config.provider_type, config.id);
			if (Array.isArray(models)) this.fetchedModels = { ...this.fetchedModels, [config.id]: models.filter((m) => typeof m === 'string' && m !== '') };
		} catch {
			// the configuration's own and the catalogue's lists still serve
		} finally {
			this.#fetchingModels.delete(config.id);
		}
	}

	get selectedConfig(): AiProviderConfig | null {
		return this.providerConfigs.find((c) => c.id === this.selectedConfigId) ?? null;
	}

	select(config: AiProviderConfig | null, model?: string): void {
		this.selectedProviderType = config?.provider_type ?? null;
		this.selectedConfigId = config?.id ?? null;
		this.selectedModel = config ? model || config.default_model || null : null;
	}

	async loadProviders(): Promise<void> {
		this.providerConfigs = await assistantProviderService.list();
		if (!this.selectedConfigId) {
			const connected = this.providerConfigs.find((c) => c.is_connected);
			if (connected) this.select(connected);
		} else if (!this.selectedConfig) {
			this.select(this.providerConfigs[0] ?? null);
		}
	}

	openSettings(): void {
		const first = this.providerConfigs[0];
		this.settingsProvider = first?.provider_type ?? 'openai';
		this.settingsConfigId = first?.id ?? null;
		this.settingsOpen = true;
	}

	// --- chat ---------------------------------------------------------------

	resetChat(): void {
		this.#viewKeys.clear();
		this.activeConversationId = null;
		this.messages = [];
	}

	/** Sends one message; the answer streams into `streamText` until the command returns. */
	async send(text: string): Promise<void> {
		const message = text.trim();
		if (!message || this.streaming) return;
		const config = this.selectedConfig;
		if (!config || !this.selectedProviderType) {
			notificationQueue.push('warning', 'No AI provider selected', 'Pick a provider from the dropdown first.');
			return;
		}
		if (!this.selectedModel) {
			notificationQueue.push(
				'warning',
				'No model selected',
				'Open Settings → your provider → pick a Default Model, then try again.'
			);
			return;
		}
		const streamId = randomUuid();
		const scope = this.scope;
		this.messages = [
			...this.messages,
			{ id: `temp-${Date.now()}`, conversation_id: this.activeConversationId ?? '', role: 'user', content: message, created_at: new Date().toISOString() }
		];
		this.streaming = true;
		this.streamId = streamId;
		this.streamText = '';
		this.#closedEnd = 0;
		this.streamTools = [];
		// What the shares cost is measured anew for each answer: a cost measured on
		// the last one's later shares would make this one's first share far too big.
		this.#costPerChar = null;
		let unlisten: (() => void) | null = null;
		try {
			unlisten = await assistantChatService.subscribe(streamId, (event) => this.#onStreamEvent(streamId, event));
			const response = await assistantChatService.send({
				conversation_id: this.activeConversationId ?? undefined,
				stream_id: streamId,
				provider_type: this.selectedProviderType,
				provider_config_id: config.id,
				model: this.selectedModel,
				message,
				connection_id: scope.connectionId ?? undefined,
				database: scope.database ?? undefined
			});
			// The command answers once the answer has committed, so without tool calls its
			// own reply is the stored answer. With them, the stored form (the tool calls and
			// their outcomes) is read while the text still pending is drawn, a frame's share
			// at a time.
			const fromResponse = (): ChatMessage => ({
				id: response.message_id,
				conversation_id: response.conversation_id,
				role: 'assistant',
				content: response.content,
				created_at: new Date().toISOString()
			});
			const stored =
				scopeKey(scope.connectionId, scope.database) !== this.#scopeKey
					? null
					: this.streamTools.length
						? this.#storedAnswer(response.conversation_id, response.message_id)
						: Promise.resolve(fromResponse());
			await this.#drained();
			const sameScope = scopeKey(scope.connectionId, scope.database) === this.#scopeKey;
			if (sameScope) {
				if (!this.activeConversationId) this.activeConversationId = response.conversation_id;
				this.#remember(response.conversation_id);
				// The streamed answer stays until its stored form takes its place in one
				// step: never both at once.
				const answer = (await (stored ?? this.#storedAnswer(response.conversation_id, response.message_id))) ?? fromResponse();
				if (this.activeConversationId === response.conversation_id) {
					this.#viewKeys.set(answer.id, streamKey(streamId));
					this.messages = [...this.messages, answer];
				}
			}
			this.#loadConversationList().catch(() => {});
		} catch (error) {
			this.flushStream();
			this.messages = [
				...this.messages,
				{ id: `error-${Date.now()}`, conversation_id: this.activeConversationId ?? '', role: 'assistant', content: `Error: ${errorText(error)}`, created_at: new Date().toISOString() }
			];
		} finally {
			unlisten?.();
			this.#dropPending();
			this.streaming = false;
			this.streamId = null;
			this.streamText = '';
			this.#closedEnd = 0;
			this.streamTools = [];
		}
	}

	/** The key a message is drawn under in the list; the streaming answer's is `streamKey(streamId)`. */
	viewKey(message: Pick<ChatMessage, 'id'>): string {
		return this.#viewKeys.get(message.id) ?? message.id;
	}

	#onStreamEvent(streamId: string, event: StreamEvent): void {
		if (this.streamId !== streamId) return;
		if (event.type === 'delta') {
			if (typeof event.content !== 'string' || !event.content) return;
			this.#pendingText += event.content;
			this.#scheduleFlush();
		} else if (event.type === 'tool_use_complete') {
			// The text before a tool call is shown before its line.
			this.flushStream();
			this.streamTools = [...this.streamTools, toolLineFromEvent(event)];
		} else if (event.type === 'error') {
			this.flushStream();
		}
	}

	#scheduleFlush(): void {
		if (this.#timer !== null) return;
		if (typeof requestAnimationFrame === 'function') this.#frame = requestAnimationFrame(() => this.#handShare());
		this.#timer = setTimeout(() => this.#flushLate(), FLUSH_FALLBACK_MS);
	}

	/**
	 * No frame came in time: a frame ran long (the page was busy when the text
	 * came, or a share took long), and the next share goes now, never more,
	 * so that the frame it lands in draws a share and not the whole backlog;
	 * a window that draws no frames at all (hidden) is shown all of it.
	 */
	#flushLate(): void {
		const hidden = typeof document === 'undefined' || document.visibilityState === 'hidden';
		if (hidden) this.flushStream();
		else this.#handShare();
	}

	/** The share a frame hands over: what its budget is expected to read and draw. */
	#share(): number {
		if (this.streamText === '') return FIRST_SHARE;
		if (this.#costPerChar === null) return FRAME_SHARE.start;
		const fits = Math.floor(FRAME_SHARE.budgetMs / Math.max(this.#costPerChar, 1e-6));
		return Math.min(FRAME_SHARE.max, Math.max(FRAME_SHARE.min, fits));
	}

	/** A frame's share of the pending text; the rest waits for the next frame. */
	#handShare(): void {
		this.#cancelFlush();
		// Closed code blocks and what comes before them go at once; what follows the last
		// one is the share the answer reads and draws.
		const closed = closedShare(this.streamText, this.#pendingText, this.#closedEnd);
		const tail = frameShare(this.#pendingText.slice(closed.length), this.#share());
		const text = this.#pendingText.slice(0, closed.length + tail.length);
		this.#pendingText = this.#pendingText.slice(text.length);
		this.#sharing = this.#pendingText !== '';
		if (text) {
			const started = performance.now();
			// The first share also builds the answer's element: its cost says little of the next ones'.
			const first = this.streamText === '';
			this.streamText += text;
			this.#closedEnd = closed.closedEnd;
			// Measured at the next frame's start: reading the share and building its nodes,
			// then the window's styling, layout and painting of them. Counted against the
			// share alone, what went with it at once only makes the estimate careful.
			if (tail.length >= 1024 && !first) this.#measureFrame(tail.length, started);
		}
		if (this.#pendingText) this.#scheduleFlush();
		else this.#settleDrain();
	}

	#measureFrame(chars: number, started: number): void {
		const end = () => this.#measured(chars, performance.now() - started);
		if (typeof requestAnimationFrame === 'function') requestAnimationFrame(end);
		else setTimeout(end, 0);
	}

	/**
	 * A share that cost more per character than the estimate sets it: the next
	 * frame is not sized by the cheaper ones before (a paragraph costs more to
	 * lay out as it grows, and a busy machine makes every frame dearer). One
	 * that cost less brings it halfway down.
	 */
	#measured(chars: number, ms: number): void {
		const cost = ms / chars;
		this.#costPerChar = this.#costPerChar === null ? cost : Math.max(cost, (this.#costPerChar + cost) / 2);
	}

	/** Resolves once no streamed text waits to be shown. */
	#drained(): Promise<void> {
		if (!this.#pendingText) return Promise.resolve();
		return new Promise((resolve) => this.#drainWaiters.push(resolve));
	}

	#settleDrain(): void {
		const waiters = this.#drainWaiters;
		this.#drainWaiters = [];
		for (const w of waiters) w();
	}

	#cancelFlush(): void {
		if (this.#frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this.#frame);
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#frame = null;
		this.#timer = null;
	}

	/** Shows at once the streamed text that is still waiting for a frame. */
	flushStream(): void {
		this.#cancelFlush();
		this.#sharing = false;
		const text = this.#pendingText;
		this.#pendingText = '';
		if (text) this.streamText += text;
		this.#settleDrain();
	}

	#dropPending(): void {
		this.#cancelFlush();
		this.#sharing = false;
		this.#pendingText = '';
		this.#settleDrain();
	}

	/** The stored form of the answer carries its tool calls and their outcomes; none when it cannot be read. */
	async #storedAnswer(conversationId: string, messageId: string): Promise<ChatMessage | null> {
		try {
			const stored = await assistantChatService.messages(conversationId);
			return stored.find((m) => m.id === messageId) ?? null;
		} catch {
			return null;
		}
	}

	/** "Stop generating": what already arrived stays in view while the turn ends. */
	async stop(): Promise<void> {
		this.flushStream();
		if (this.streamId) await assistantChatService.cancel(this.streamId).catch(() => false);
	}

	/** Stops a running answer, then deletes the active conversation (or only resets the chat). */
	async discard(): Promise<void> {
		if (this.streaming) await this.stop();
		const id = this.activeConversationId;
		if (!id) {
			this.resetChat();
			return;
		}
		await this.deleteConversation(id);
	}

	async deleteConversation(id: string): Promise<void> {
		await assistantChatService.remove(id);
		if (this.activeConversationId === id) this.resetChat();
		for (const [key, value] of this.#remembered) if (value === id) this.#remembered.delete(key);
		await this.#loadConversationList().catch(() => {});
	}

	async openConversation(id: string): Promise<void> {
		try {
			const messages = await assistantChatService.messages(id);
			this.activeConversationId = id;
			this.messages = messages;
			this.#remember(id);
		} catch {
			this.resetChat();
			if (this.#scopeKey) this.#remembered.delete(this.#scopeKey);
		}
	}

	/**
	 * Follows the workspace: on a new scope the old scope's conversation is
	 * remembered, and the new scope's last one (else its newest) is opened.
	 */
	async setScope(connectionId: string | null, database: string | null): Promise<void> {
		const key = scopeKey(connectionId, database);
		if (key === this.#scopeKey) return;
		if (this.#scopeKey && this.activeConversationId) this.#remembered.set(this.#scopeKey, this.activeConversationId);
		this.#scopeKey = key;
		this.scope = { connectionId, database };
		this.resetChat();
		this.conversations = [];
		if (!key) return;
		let list: Conversation[];
		try {
			list = await assistantChatService.conversations(connectionId ?? undefined, database ?? undefined);
		} catch {
			return;
		}
		if (this.#scopeKey !== key) return;
		this.conversations = list;
		const remembered = this.#remembered.get(key);
		const target = list.find((c) => c.id === remembered) ?? list[0];
		if (target) await this.openConversation(target.id);
	}

	#remember(id: string): void {
		if (this.#scopeKey) this.#remembered.set(this.#scopeKey, id);
	}

	async #loadConversationList(): Promise<void> {
		const key = this.#scopeKey;
		if (!key) return;
		const list = await assistantChatService.conversations(this.scope.connectionId ?? undefined, this.scope.database ?? undefined);
		if (this.#scopeKey === key) this.conversations = list;
	}
}

export const assistantStore = new AssistantStore(assistantOpen);
