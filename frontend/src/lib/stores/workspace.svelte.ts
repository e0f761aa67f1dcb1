/** The workspace's active connection, its databases and tables, and per-scope view state. */
import type { SavedConnection } from '$lib/connections/types';

export interface TableEntry {
	name: string;
	schema?: string | null;
	type?: string;
	isSystem?: boolean;
	rowCount?: number | null;
	size?: number | null;
	signature?: string | null;
	[other: string]: unknown;
}

export interface ConnectionViewState {
	selectedDatabase: string | null;
	selectedTable: string | null;
}

export interface ScopedTabState {
	activeTabId: string | null;
	selectedTable: string | null;
	activePanel: string;
	tableBrowserSearch: string;
}

/** schema + "." + name (unless the schema is empty or "public"), then "(" + signature + ")". */
export function qualifiedTableName(entry: TableEntry): string {
	const base = entry.schema && entry.schema !== 'public' ? `${entry.schema}.${entry.name}` : entry.name;
	return entry.signature ? `${base}(${entry.signature})` : base;
}

export function scopeKey(connectionId: string, database: string): string {
	return `${connectionId}:${database}`;
}

const EMPTY_SCOPE: ScopedTabState = {
	activeTabId: null,
	selectedTable: null,
	activePanel: 'tables',
	tableBrowserSearch: ''
};

export class WorkspaceStore {
	activeConnection = $state<SavedConnection | null>(null);
	databases = $state<string[]>([]);
	// Replaced whole, never changed in place: no deep proxy over thousands of entries.
	tables = $state.raw<TableEntry[]>([]);
	connectionStates = $state<Record<string, ConnectionViewState>>({});
	isLoadingTables = $state(false);
	tableLoadError = $state<string | null>(null);
	refreshRequestCount = $state(0);
	refreshCancelRequestCount = $state(0);
	/** Bumped by the title bar's "Switch database" and "Switch connection"; the workspace page answers. */
	databasePickerRequest = $state(0);
	connectionSwitcherRequest = $state(0);
	browserRefreshSignal = $state(0);
	browserRefreshQueryId = $state<string | null>(null);
	isRefreshing = $state(false);
	workspaceMounted = $state(false);
	scopedTabStates = $state<Record<string, ScopedTabState>>({});
	pinnedTables = $state<Record<string, string[]>>({});

	#activeState(): ConnectionViewState | null {
		const id = this.activeConnection?.id;
		return id ? (this.connectionStates[id] ?? { selectedDatabase: null, selectedTable: null }) : null;
	}

	#setActiveState(change: Partial<ConnectionViewState>): void {
		const id = this.activeConnection?.id;
		const current = this.#activeState();
		if (!id || !current) return;
		this.connectionStates = { ...this.connectionStates, [id]: { ...current, ...change } };
	}

	get selectedDatabase(): string | null {
		return this.#activeState()?.selectedDatabase ?? null;
	}
	set selectedDatabase(database: string | null) {
		this.#setActiveState({ selectedDatabase: database });
	}

	get selectedTable(): string | null {
		return this.#activeState()?.selectedTable ?? null;
	}
	set selectedTable(table: string | null) {
		this.#setActiveState({ selectedTable: table });
	}

	get currentScopeKey(): string | null {
		const id = this.activeConnection?.id;
		const db = this.selectedDatabase;
		return id && db ? scopeKey(id, db) : null;
	}

	get scopedState(): ScopedTabState {
		const key = this.currentScopeKey;
		return (key && this.scopedTabStates[key]) || EMPTY_SCOPE;
	}

	updateScopedState(change: Partial<ScopedTabState>, key = this.currentScopeKey): void {
		if (!key) return;
		const current = this.scopedTabStates[key] ?? EMPTY_SCOPE;
		this.scopedTabStates = { ...this.scopedTabStates, [key]: { ...current, ...change } };
	}

	setScopedSelectedTable(table: string | null): void {
		this.updateScopedState({ selectedTable: table });
	}

	setTableBrowserSearch(search: string): void {
		this.updateScopedState({ tableBrowserSearch: search });
	}

	setActiveConnection(connection: SavedConnection | null): void {
		this.activeConnection = connection;
	}
	setDatabases(databases: string[]): void {
		this.databases = databases;
	}
	setTables(tables: TableEntry[]): void {
		this.tables = tables;
	}

	upsertTableInfo(entry: TableEntry): void {
		const name = qualifiedTableName(entry);
		const index = this.tables.findIndex((t) => qualifiedTableName(t) === name);
		this.tables = index < 0 ? [...this.tables, entry] : this.tables.map((t, i) => (i === index ? entry : t));
	}

	requestRefresh(): void {
		this.refreshRequestCount += 1;
	}
	requestDatabasePicker(): void {
		this.databasePickerRequest += 1;
	}
	requestConnectionSwitcher(): void {
		this.connectionSwitcherRequest += 1;
	}
	requestRefreshCancel(): void {
		this.refreshCancelRequestCount += 1;
	}
	signalBrowserRefresh(queryId?: string): void {
		this.browserRefreshQueryId = queryId ?? null;
		this.browserRefreshSignal += 1;
	}
	setRefreshing(on: boolean): void {
		this.isRefreshing = on;
	}

	setWorkspaceMounted(mounted: boolean): void {
		this.workspaceMounted = mounted;
		if (!mounted) this.refreshRequestCount = 0;
	}

	clearTransientRefreshState(): void {
		this.isRefreshing = false;
		this.tableLoadError = null;
		this.browserRefreshQueryId = null;
		this.refreshRequestCount = 0;
		this.refreshCancelRequestCount = 0;
	}

	clearConnectionState(): void {
		this.activeConnection = null;
		this.databases = [];
		this.tables = [];
	}

	clearConnectionStateById(id: string): void {
		if (id in this.connectionStates) {
			const next = { ...this.connectionStates };
			delete next[id];
			this.connectionStates = next;
		}
		if (this.activeConnection?.id === id) this.clearConnectionState();
	}

	clearScopedTabStatesByConnection(id: string): void {
		const prefix = `${id}:`;
		this.scopedTabStates = Object.fromEntries(
			Object.entries(this.scopedTabStates).filter(([key]) => !key.startsWith(prefix))
		);
	}

	clearScopedTabStateByScope(key: string): void {
		if (!(key in this.scopedTabStates)) return;
		const next = { ...this.scopedTabStates };
		delete next[key];
		this.scopedTabStates = next;
	}

	clearAllScopedTabStates(): void {
		this.scopedTabStates = {};
	}

	reset(): void {
		this.clearConnectionState();
		this.connectionStates = {};
		this.isLoadingTables = false;
		this.tableLoadError = null;
		this.clearTransientRefreshState();
		this.browserRefreshSignal = 0;
		this.workspaceMounted = false;
		this.scopedTabStates = {};
		this.pinnedTables = {};
	}
}

export const workspaceStore = new WorkspaceStore();
