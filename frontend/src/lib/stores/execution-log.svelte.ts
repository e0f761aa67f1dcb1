/** Statements the back end ran, per tab ("execution-log" events). */
import { listen } from '$lib/client/events';
import type { Unlisten } from '$lib/native/bridge';

export const MAX_LOG_ENTRIES = 500;

export interface ExecutionLogEntry {
	id: string;
	tabId?: string | null;
	statement: string;
	statementType?: string;
	database?: string | null;
	isError?: boolean;
	executionTimeMs?: number;
	rowCount?: number | null;
	rowsAffected?: number | null;
	/** The server's own words about a write (MariaDB's "Rows matched: …  Changed: …"). */
	info?: string | null;
	errorMessage?: string | null;
	timestamp: string;
}

export class ExecutionLogStore {
	byTab = $state<Record<string, ExecutionLogEntry[]>>({});
	activeTabId = $state<string | null>(null);
	#unlisten: Unlisten | null = null;

	entries = $derived(this.activeTabId ? (this.byTab[this.activeTabId] ?? []) : []);

	async initialize(): Promise<void> {
		this.cleanup();
		this.#unlisten = await listen<ExecutionLogEntry>('execution-log', ({ payload }) => {
			const tabId = payload?.tabId || this.activeTabId;
			if (tabId) this.pushEntry(tabId, payload);
		});
	}

	cleanup(): void {
		this.#unlisten?.();
		this.#unlisten = null;
	}

	setActiveTab(tabId: string | null): void {
		this.activeTabId = tabId;
	}

	pushEntry(tabId: string, entry: ExecutionLogEntry): void {
		const list = [...(this.byTab[tabId] ?? []), entry].slice(-MAX_LOG_ENTRIES);
		this.byTab = { ...this.byTab, [tabId]: list };
	}

	clearTab(tabId: string): void {
		if (!(tabId in this.byTab)) return;
		const next = { ...this.byTab };
		delete next[tabId];
		this.byTab = next;
	}

	clearAll(): void {
		this.byTab = {};
	}
}

export const executionLogStore = new ExecutionLogStore();
