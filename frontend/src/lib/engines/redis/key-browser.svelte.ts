/** The key browser's state per scope "{connectionId}:{database}", and its scans. */
import { invokeQuiet } from '$lib/client/invoke';
import { collectGarbageSoon } from '$lib/client/shell';
import { normalizeError } from '$lib/client/errors';
import { toastStore } from '$lib/stores/toasts.svelte';
import { scanRound, type ScanPage, type ScannedKey } from './browser';
import { flatRowList, KeyIndex, treeRowList, type RowList } from './key-index';
import type { StagedKind, StagedOperation } from './staged';

export type RefreshInterval = 'off' | '10s' | '30s' | '1m' | '5m';
export const REFRESH_MS: Record<RefreshInterval, number> = { off: 0, '10s': 10_000, '30s': 30_000, '1m': 60_000, '5m': 300_000 };
export const FIRST_SCAN_COUNT = 10_000;
export const MIN_PAGE_COUNT = 100;

interface ScanAnswer extends ScanPage {
	total: number | null;
	/** What the list covers when it is less than the database (one cluster node's keys). */
	scope?: string | null;
}

let scanSeq = 0;

/** Performance marks of a scan round: each call sent, each answer in, the keys listed. */
export const MARK_SENT = 'korvanest:redis-scan-sent';
export const MARK_ANSWERED = 'korvanest:redis-scan-answered';
export const MARK_LISTED = 'korvanest:redis-scan-listed';

export class KeyBrowserState {
	pattern = $state('*');
	separator = $state(':');
	typeFilter = $state('all');
	viewMode = $state<'tree' | 'flat'>('tree');
	refreshInterval = $state<RefreshInterval>('off');
	pageCount = $state(5000);
	creating = $state(false);
	/** undefined: not started; null: the scan has ended. */
	cursor = $state<string | null | undefined>(undefined);
	/** The loaded keys; `version` moves whenever they change. */
	#index = new KeyIndex();
	version = $state(0);
	expandedGroups = $state.raw<Set<string>>(new Set());
	selectedKey = $state<string | null>(null);
	total = $state<number | null>(null);
	isLoading = $state(false);
	loadError = $state<string | null>(null);
	/** The core's note of what the list covers, when it is less than the whole database. */
	scope = $state<string | null>(null);
	/** A scan has been asked for (a failed first scan is not retried by itself). */
	attempted = $state(false);
	/**
	 * Scan rounds that have ended (keys applied or a failure shown). It only
	 * grows, so a waiter that compares it with an earlier reading cannot miss a
	 * round that began and ended between two looks.
	 */
	rounds = $state(0);
	/** Bumped on every rescan, so an older scan's pages are dropped. */
	#generation = 0;
	#signal: { cancelled: boolean } | null = null;

	constructor(
		readonly connectionId: string,
		readonly database: string
	) {}

	get started(): boolean {
		return this.cursor !== undefined || this.loadedKeys.length > 0;
	}

	/** The loaded keys once each, in scan order. */
	get loadedKeys(): readonly ScannedKey[] {
		void this.version;
		return this.#index.keys;
	}

	entry(name: string): ScannedKey | undefined {
		void this.version;
		return this.#index.get(name);
	}

	/** The rows of the list as the view, type filter, separator and open groups make them. */
	rows(): RowList {
		void this.version;
		if (this.viewMode === 'flat') return flatRowList(this.#index.ofType(this.typeFilter));
		return treeRowList(this.#index.tree(this.typeFilter, this.separator), this.expandedGroups);
	}

	#clearKeys(): void {
		this.#index = new KeyIndex();
		this.version++;
	}

	/** From the start: the first call of a scope, after a create or flush, on refresh ticks. */
	async rescan(queryId?: string): Promise<void> {
		if (this.isLoading) return;
		this.attempted = true;
		this.#generation++;
		this.cursor = undefined;
		this.#clearKeys();
		this.total = null;
		await this.#round(null, FIRST_SCAN_COUNT, queryId, true);
	}

	/** "Load more": on from the cursor. */
	async loadMore(): Promise<void> {
		if (this.isLoading || this.cursor === null || this.cursor === undefined) return;
		await this.#round(this.cursor, Math.max(MIN_PAGE_COUNT, this.pageCount), undefined, false);
	}

	applyPattern(text: string): void {
		const pattern = text.trim() === '' ? '*' : text.trim();
		if (pattern === this.pattern && this.started) return;
		this.pattern = pattern;
		this.cancel();
		void this.rescan();
	}

	cancel(): void {
		if (this.#signal) this.#signal.cancelled = true;
		this.#generation++;
		this.isLoading = false;
	}

	/** The browser's entry of one key follows what its view read. */
	updateKey(name: string, change: Partial<ScannedKey>): void {
		if (this.#index.update(name, change)) this.version++;
	}

	toggleGroup(path: string): void {
		const next = new Set(this.expandedGroups);
		if (next.has(path)) next.delete(path);
		else next.add(path);
		this.expandedGroups = next;
	}

	async #round(cursor: string | null, target: number, queryId: string | undefined, first: boolean): Promise<void> {
		const generation = this.#generation;
		const signal = { cancelled: false };
		this.#signal = signal;
		this.isLoading = true;
		this.loadError = null;
		const count = Math.min(target, FIRST_SCAN_COUNT);
		let total: number | null = this.total;
		// Marks of the last round only, for whoever times the browser.
		performance.clearMarks(MARK_SENT);
		performance.clearMarks(MARK_ANSWERED);
		performance.clearMarks(MARK_LISTED);
		try {
			const round = await scanRound(
				async (c) => {
					performance.mark(MARK_SENT);
					const answer = await invokeQuiet<ScanAnswer>('redis_scan_keys_paged', {
						connectionId: this.connectionId,
						database: this.database,
						pattern: this.pattern,
						cursor: c ?? undefined,
						count,
						queryId: queryId ?? `redis-scan-${this.connectionId}-${Date.now()}-${++scanSeq}`
					});
					performance.mark(MARK_ANSWERED, { detail: { keys: answer.items.length } });
					if (generation !== this.#generation) signal.cancelled = true;
					total = answer.total ?? total;
					if (generation === this.#generation) this.scope = answer.scope ?? null;
					return answer;
				},
				cursor,
				target,
				signal
			);
			if (generation !== this.#generation) return;
			// SCAN may hand a key out twice; the index holds it once.
			if (first) this.#index = new KeyIndex();
			this.#index.add(round.keys);
			this.version++;
			this.cursor = round.cursor;
			this.total = total;
			performance.mark(MARK_LISTED);
		} catch (error) {
			if (generation !== this.#generation) return;
			const e = normalizeError(error);
			// A lost connection is shown by the connection-status flow.
			if (e.code !== 'CONN_011') {
				this.loadError = e.message;
				toastStore.error('Failed to scan keys', e.message);
			}
		} finally {
			if (generation === this.#generation) {
				this.isLoading = false;
				this.rounds++;
			}
		}
	}
}

class KeyBrowserStore {
	#states = new Map<string, KeyBrowserState>();
	/** Bumped to ask the browser of a scope to scan again. */
	rescanRequests = $state<Record<string, number>>({});

	scope(connectionId: string, database: string): KeyBrowserState {
		const key = `${connectionId}:${database}`;
		let state = this.#states.get(key);
		if (!state) {
			// A state lives while its scope is the workspace's.
			for (const [k, s] of this.#states) {
				s.cancel();
				this.#states.delete(k);
			}
			state = new KeyBrowserState(connectionId, database);
			this.#states.set(key, state);
		}
		return state;
	}

	/** Drops every listing (the workspace closed): a long one holds much of the page's memory. */
	releaseAll(): void {
		if (this.#states.size === 0) return;
		for (const state of this.#states.values()) state.cancel();
		this.#states.clear();
		collectGarbageSoon();
	}

	peek(connectionId: string, database: string): KeyBrowserState | undefined {
		return this.#states.get(`${connectionId}:${database}`);
	}

	requestRescan(connectionId: string, database: string, select?: string): void {
		const state = this.peek(connectionId, database);
		if (state && select !== undefined) state.selectedKey = select;
		void state?.rescan();
	}
}

export const keyBrowserStore = new KeyBrowserStore();

/** Staged key edits per "{tabId}:{key}". */
class RedisPendingStore {
	ops = $state<Record<string, StagedOperation[]>>({});
	#seq = 0;

	state(id: string): StagedOperation[] {
		return this.ops[id] ?? [];
	}

	queue(id: string, op: StagedKind): void {
		this.ops = { ...this.ops, [id]: [...this.state(id), { ...op, opId: `op-${++this.#seq}` } as StagedOperation] };
	}

	set(id: string, list: StagedOperation[]): void {
		const next = { ...this.ops };
		if (list.length) next[id] = list;
		else delete next[id];
		this.ops = next;
	}

	/** Removes the last staged operation that passes the test. */
	cancel(id: string, test: (op: StagedOperation) => boolean): void {
		const list = this.state(id);
		for (let i = list.length - 1; i >= 0; i--) {
			if (test(list[i]!)) {
				this.set(id, [...list.slice(0, i), ...list.slice(i + 1)]);
				return;
			}
		}
	}

	rollback(id: string): void {
		this.set(id, this.state(id).slice(0, -1));
	}

	discard(id: string): void {
		this.set(id, []);
	}

	/** Whether some open key tab of this key holds staged edits. */
	hasStagedFor(key: string): boolean {
		return Object.entries(this.ops).some(([id, list]) => list.length > 0 && id.endsWith(`:${key}`));
	}
}

export const redisPendingStore = new RedisPendingStore();
