/** Open workspace tabs: tables, queries, diagrams and publish/subscribe. */
import { collectGarbageSoon } from '$lib/client/shell';
import { randomBase36 } from './ids';

export type TabType = 'table' | 'query' | 'schema-diagram' | 'pubsub';

export interface TableFilter {
	column: string;
	operator: string;
	value?: unknown;
	enabled?: boolean;
	[other: string]: unknown;
}

export interface PageResult {
	columns: unknown[];
	rows: unknown[][];
	rowKeys?: string[];
	totalRows?: number;
	rowsInPage?: number;
	estimatedCount?: number | null;
	autoLimitApplied?: boolean;
	executionTime?: number;
	isReadOnly?: boolean;
	/** The rows are kept in the core (a page above what the tab takes whole); `rows` holds the first of them. */
	resultId?: string;
	[other: string]: unknown;
}

export interface QueryPagination {
	originalQuery: string;
	originalQueryHash: string;
	runDocHash: string;
	meta: { executionTime: number; estimatedCount?: number | null; isReadOnly?: boolean; actualCount?: number | null };
	pageCache: Record<number, PageResult>;
	activeQueryId: string | null;
	lastError: string | null;
}

export interface TabSettings {
	sortColumn: string;
	sortDirection: 'asc' | 'desc';
	currentPage: number;
	pageSize: number;
	activeTab: string;
	hiddenColumns: string[];
	filters: TableFilter[];
	singleFilter: TableFilter | null;
	appliedFilters: TableFilter[];
	showFilters: boolean;
	filterLogic: 'AND' | 'OR';
	selectedRowIndex?: number;
	queryPagination?: QueryPagination;
	[other: string]: unknown;
}

export interface StreamBuffer {
	ownerId: string;
	columns: unknown[];
	rows: unknown[][];
	rowKeys: string[];
	page: number;
	pageSize: number;
	estimatedCount?: number | null;
	autoLimitApplied?: boolean;
}

export interface Tab {
	id: string;
	title: string;
	type: TabType;
	connectionId: string;
	database: string;
	databaseType?: string;
	/** The title-like text of the table ("sales.orders"); never used to find the object. */
	tableName?: string;
	/** The table itself: schema and name apart. An older tab record has only `tableName`. */
	table?: TabTable;
	queryLanguage?: string;
	queryName?: string;
	queryId?: string;
	queryContent?: string;
	isModified?: boolean;
	diagramTables?: string[];
	settings: TabSettings;
	reloadVersion: number;
	lastAccessedAt: number;
	streamingBuffer?: StreamBuffer | null;
}

export const MAX_CACHED_PAGES = 3;

/** The object a table tab shows: schema (null where the engine has none) and name apart. */
export interface TabTable {
	schema: string | null;
	name: string;
}

/** What a table tab is opened with: an object-list entry, or (older callers) one text. */
export type TableTarget = string | { name: string; schema?: string | null; signature?: string | null };

/** The text a tab is titled with: schema + "." + name, "public" left out. */
export function tableTitle(table: TabTable): string {
	return table.schema && table.schema !== 'public' ? `${table.schema}.${table.name}` : table.name;
}

/**
 * A table tab's id. Built from the parts, so public."a.b" and table b in
 * schema a never share a tab; an older call with one text keeps its old id.
 */
export function tableTabId(connectionId: string, database: string, table: TableTarget): string {
	if (typeof table === 'string') return `table-${connectionId}-${database}-${table}`;
	return `table:${JSON.stringify([connectionId, database, table.schema ?? null, table.name])}`;
}

/** The listed objects a tab's text could name (the old dotted form). */
function entriesNamedBy(text: string, tables: ReadonlyArray<{ name: string; schema?: string | null; signature?: string | null }>) {
	return tables.filter((t) => !t.signature && (t.schema && t.schema !== 'public' ? `${t.schema}.${t.name}` : t.name) === text);
}

export interface ResolvedTable {
	table: TabTable;
	/** Only an older tab record can be ambiguous: its text names two listed objects. */
	ambiguous: boolean;
}

/**
 * The object a table tab reaches. A tab with parts gives them as they are
 * (a schema-less record on an engine with schemas means "public"); an older
 * record with only its text is matched against the list, then split at the
 * first dot as it always was.
 */
export function resolveTabTable(
	tab: Pick<Tab, 'table' | 'tableName'> | undefined,
	hasSchemas: boolean,
	tables: ReadonlyArray<{ name: string; schema?: string | null; signature?: string | null }>
): ResolvedTable {
	if (tab?.table) {
		const schema = tab.table.schema ?? (hasSchemas ? 'public' : null);
		return { table: { schema, name: tab.table.name }, ambiguous: false };
	}
	const text = tab?.tableName ?? '';
	const named = entriesNamedBy(text, tables);
	const entry = named[0];
	if (entry) return { table: { name: entry.name, schema: entry.schema ?? (hasSchemas ? 'public' : null) }, ambiguous: named.length > 1 };
	if (hasSchemas) {
		const dot = text.indexOf('.');
		return { table: dot > 0 ? { schema: text.slice(0, dot), name: text.slice(dot + 1) } : { schema: 'public', name: text }, ambiguous: false };
	}
	return { table: { schema: null, name: text }, ambiguous: false };
}

/** The object list's key of the object a table tab shows (schema, name, no signature). */
export function tabObjectKey(
	tab: Pick<Tab, 'table' | 'tableName'>,
	hasSchemas: boolean,
	tables: ReadonlyArray<{ name: string; schema?: string | null; signature?: string | null }>
): string {
	const table = tab.table ?? resolveTabTable(tab, hasSchemas, tables).table;
	return JSON.stringify([table.schema ?? null, table.name, null]);
}

/** Whether a tab shows exactly this object (parts compared; an older record by its text). */
export function tabShowsTable(tab: Pick<Tab, 'table' | 'tableName'>, entry: { name: string; schema?: string | null }): boolean {
	if (tab.table) return tab.table.name === entry.name && (tab.table.schema ?? null) === (entry.schema ?? null);
	return tab.tableName === tableTitle({ schema: entry.schema ?? null, name: entry.name });
}

export function defaultTabSettings(): TabSettings {
	return {
		sortColumn: '',
		sortDirection: 'asc',
		currentPage: 1,
		pageSize: 500,
		activeTab: 'data',
		hiddenColumns: [],
		filters: [],
		singleFilter: null,
		appliedFilters: [],
		showFilters: false,
		filterLogic: 'AND'
	};
}

export function languageFor(databaseType?: string): string {
	switch (databaseType) {
		case 'mongodb':
			return 'mongodb';
		case 'redis':
			return 'redis';
		case 'elasticsearch':
			return 'elasticsearch';
		case 'cassandra':
			return 'cql';
		default:
			return 'sql';
	}
}

/** Keeps at most `max` pages, dropping those farthest from `kept`. */
export function trimPageCache(cache: Record<number, PageResult>, kept: number, max = MAX_CACHED_PAGES) {
	const pages = Object.keys(cache).map(Number);
	if (pages.length <= max) return cache;
	pages.sort((a, b) => Math.abs(a - kept) - Math.abs(b - kept) || a - b);
	const keep = new Set(pages.slice(0, max));
	return Object.fromEntries(Object.entries(cache).filter(([page]) => keep.has(Number(page))));
}

export class TabsStore {
	tabs = $state<Tab[]>([]);
	activeTabId = $state<string | null>(null);
	executeRequest = $state<{ tabId: string; timestamp: number } | null>(null);
	/**
	 * A tab just opened, whose body takes the keyboard focus once it is shown
	 * (a query tab's editor): what the user types after Ctrl+T or New Query
	 * goes there, not to whatever had the focus before.
	 */
	focusRequest = $state<string | null>(null);

	activeTab = $derived(this.tabs.find((t) => t.id === this.activeTabId) ?? null);

	getTab(id: string): Tab | undefined {
		return this.tabs.find((t) => t.id === id);
	}

	activate(id: string | null): void {
		this.activeTabId = id;
		if (id) this.#update(id, { lastAccessedAt: Date.now() });
	}

	#update(id: string, change: Partial<Tab> | ((tab: Tab) => Partial<Tab>)): void {
		this.tabs = this.tabs.map((t) =>
			t.id === id ? { ...t, ...(typeof change === 'function' ? change(t) : change) } : t
		);
	}

	#add(tab: Tab): void {
		this.tabs = [...this.tabs, tab];
		this.activate(tab.id);
		this.focusRequest = tab.id;
	}

	/** Whether the tab was asked to take the focus; the request is then served. */
	takeFocusRequest(id: string): boolean {
		if (this.focusRequest !== id) return false;
		this.focusRequest = null;
		return true;
	}

	#reload(id: string): void {
		this.#update(id, (t) => ({ reloadVersion: t.reloadVersion + 1 }));
	}

	openTableWithType(
		connectionId: string,
		database: string,
		table: TableTarget,
		databaseType?: string,
		filters?: TableFilter[]
	): string {
		const parts: TabTable | undefined = typeof table === 'string' ? undefined : { schema: table.schema ?? null, name: table.name };
		const title = parts ? tableTitle(parts) : (table as string);
		let id = tableTabId(connectionId, database, parts ?? title);
		// Found by its parts, not its id: a tab that followed a rename keeps the id it was opened with.
		const same = (t: Tab) => t.type === 'table' && t.connectionId === connectionId && t.database === database;
		const shown = parts ? this.tabs.find((t) => same(t) && t.table && tabShowsTable(t, parts)) : undefined;
		if (shown) id = shown.id;
		// An older record of the same table (opened by its text) is taken over, when its text names only this.
		else if (parts && !this.getTab(id) && !parts.name.includes('.') && !(parts.schema ?? '').includes('.')) {
			const legacy = this.tabs.find((t) => same(t) && !t.table && t.tableName === title);
			if (legacy) {
				this.#update(legacy.id, { table: parts });
				id = legacy.id;
			}
		}
		const existing = this.getTab(id);
		if (existing) {
			if (filters) {
				this.#update(id, (t) => ({
					settings: { ...t.settings, filters, appliedFilters: [...filters], showFilters: true },
					reloadVersion: t.reloadVersion + 1
				}));
				this.activate(id);
			} else if (this.activeTabId === id) this.#reload(id);
			else this.activate(id);
			return id;
		}
		const settings: TabSettings = { ...defaultTabSettings(), pageSize: 0 };
		if (filters) Object.assign(settings, { filters, appliedFilters: [...filters], showFilters: true });
		this.#add({
			id,
			title,
			type: 'table',
			connectionId,
			database,
			databaseType,
			tableName: title,
			...(parts ? { table: parts } : {}),
			settings,
			reloadVersion: 0,
			lastAccessedAt: Date.now()
		});
		return id;
	}

	openTable(connectionId: string, database: string, table: TableTarget): string {
		return this.openTableWithType(connectionId, database, table);
	}

	openQueryWithType(
		connectionId: string,
		database: string,
		title = 'New Query',
		databaseType?: string,
		queryId?: string,
		content?: string,
		language?: string
	): string {
		if (queryId) {
			const existing = this.tabs.find(
				(t) =>
					t.type === 'query' &&
					t.queryId === queryId &&
					t.connectionId === connectionId &&
					t.database === database
			);
			if (existing) {
				this.#update(existing.id, (t) => ({
					...(title ? { title, queryName: title } : {}),
					...(!t.isModified && content !== undefined ? { queryContent: content } : {}),
					...(!t.isModified && language ? { queryLanguage: language } : {}),
					...(databaseType ? { databaseType } : {})
				}));
				this.activate(existing.id);
				return existing.id;
			}
		}
		const queryTabs = this.tabs.filter((t) => t.type === 'query').length;
		const id = `query-${connectionId}-${Date.now()}-${randomBase36(9)}`;
		this.#add({
			id,
			title: title || `Query #${queryTabs + 1}`,
			type: 'query',
			connectionId,
			database,
			databaseType,
			queryLanguage: language ?? languageFor(databaseType),
			queryName: queryId ? title : undefined,
			queryId,
			queryContent: content ?? '',
			isModified: false,
			settings: defaultTabSettings(),
			reloadVersion: 0,
			lastAccessedAt: Date.now()
		});
		return id;
	}

	openDiagram(connectionId: string, database: string, tables: string[], databaseType?: string): string {
		const sorted = [...tables].sort();
		const id = `diagram-${connectionId}-${database}-${sorted.length}:${sorted.join(',')}`;
		if (this.getTab(id)) {
			if (this.activeTabId === id) this.#reload(id);
			else this.activate(id);
			return id;
		}
		let title = `Diagram · ${database}`;
		if (sorted.length > 0 && sorted.length <= 2) title = `Diagram · ${sorted.join(', ')}`;
		else if (sorted.length > 2) title = `Diagram · ${sorted.slice(0, 2).join(', ')} +${sorted.length - 2}`;
		this.#add({
			id,
			title,
			type: 'schema-diagram',
			connectionId,
			database,
			databaseType,
			diagramTables: sorted,
			settings: defaultTabSettings(),
			reloadVersion: 0,
			lastAccessedAt: Date.now()
		});
		return id;
	}

	openPubSub(connectionId: string, database: string, databaseType?: string): string {
		const id = `pubsub-${connectionId}-${database}`;
		if (this.getTab(id)) this.activate(id);
		else
			this.#add({
				id,
				title: 'Pub/Sub',
				type: 'pubsub',
				connectionId,
				database,
				databaseType,
				settings: defaultTabSettings(),
				reloadVersion: 0,
				lastAccessedAt: Date.now()
			});
		return id;
	}

	closeTab(id: string): void {
		const index = this.tabs.findIndex((t) => t.id === id);
		if (index < 0) return;
		const wasActive = this.activeTabId === id;
		this.tabs = this.tabs.filter((t) => t.id !== id);
		// What the tab showed (rows, a listing) is garbage once its view is gone.
		collectGarbageSoon();
		if (!wasActive) return;
		const next = this.tabs[Math.max(0, index - 1)];
		this.activate(next?.id ?? null);
	}

	closeTabs(ids: string[]): void {
		const remove = new Set(ids);
		const oldIndex = this.tabs.findIndex((t) => t.id === this.activeTabId);
		const activeRemoved = this.activeTabId !== null && remove.has(this.activeTabId);
		const before = this.tabs;
		this.tabs = this.tabs.filter((t) => !remove.has(t.id));
		if (this.tabs.length < before.length) collectGarbageSoon();
		if (!activeRemoved) return;
		const earlier = before.slice(0, oldIndex).reverse().find((t) => !remove.has(t.id));
		const later = before.slice(oldIndex + 1).find((t) => !remove.has(t.id));
		this.activate(earlier?.id ?? later?.id ?? this.tabs[0]?.id ?? null);
	}

	setTabModified(id: string, modified: boolean): void {
		this.#update(id, { isModified: modified });
	}
	updateTabContent(id: string, content: string): void {
		this.#update(id, { queryContent: content });
	}
	/** The database a query tab's session is in (after a USE, or a pick for that tab). */
	setTabDatabase(id: string, database: string): void {
		this.#update(id, { database });
	}
	renameTab(id: string, title: string): void {
		this.#update(id, { title });
	}
	/** A table tab follows its table to a new name (the schema stays). */
	retargetTableTab(id: string, newName: string): void {
		this.#update(id, (t) => {
			if (!t.table) return { tableName: newName, title: newName };
			const table = { schema: t.table.schema, name: newName };
			return { table, tableName: tableTitle(table), title: tableTitle(table) };
		});
	}
	updateQueryTab(id: string, queryId: string, name: string): void {
		this.#update(id, { queryId, queryName: name, title: name });
	}
	updateTabQueryLanguage(id: string, language: string): void {
		this.#update(id, { queryLanguage: language });
	}
	updateTabSettings(id: string, settings: Partial<TabSettings>): void {
		this.#update(id, (t) => ({ settings: { ...t.settings, ...settings } }));
	}
	setTabViewState(id: string, settings: Partial<TabSettings>): void {
		this.updateTabSettings(id, settings);
	}
	setTabFilters(id: string, settings: Partial<TabSettings>): void {
		this.updateTabSettings(id, settings);
	}

	reloadTableTab(connectionId: string, database: string, table: TableTarget): void {
		const parts = typeof table === 'string' ? null : { schema: table.schema ?? null, name: table.name };
		const id = tableTabId(connectionId, database, parts ?? (table as string));
		const tab = parts
			? this.tabs.find((t) => t.type === 'table' && t.connectionId === connectionId && t.database === database && t.table && tabShowsTable(t, parts))
			: this.getTab(id);
		if (tab) this.#reload(tab.id);
	}

	reloadDiagramTabs(connectionId: string, database: string): void {
		this.tabs = this.tabs.map((t) =>
			t.type === 'schema-diagram' && t.connectionId === connectionId && t.database === database
				? { ...t, reloadVersion: t.reloadVersion + 1 }
				: t
		);
	}

	requestExecution(tabId: string): void {
		this.executeRequest = { tabId, timestamp: Date.now() };
	}
	clearExecuteRequest(): void {
		this.executeRequest = null;
	}

	// --- query pagination -----------------------------------------------------

	#pagination(id: string): QueryPagination | undefined {
		return this.getTab(id)?.settings.queryPagination;
	}

	#setPagination(id: string, change: (p: QueryPagination) => QueryPagination): void {
		this.#update(id, (t) =>
			t.settings.queryPagination
				? { settings: { ...t.settings, queryPagination: change(t.settings.queryPagination) } }
				: {}
		);
	}

	initQueryPagination(
		tabId: string,
		init: { originalQuery: string; originalQueryHash: string; runDocHash: string }
	): void {
		this.updateTabSettings(tabId, {
			queryPagination: {
				...init,
				meta: { executionTime: 0 },
				pageCache: {},
				activeQueryId: null,
				lastError: null
			}
		});
	}

	recordPageResult(tabId: string, page: number, result: PageResult, executionTime?: number): void {
		this.#setPagination(tabId, (p) => ({
			...p,
			pageCache: trimPageCache({ ...p.pageCache, [page]: result }, page),
			meta: {
				executionTime: executionTime ?? result.executionTime ?? p.meta.executionTime,
				estimatedCount:
					result.estimatedCount !== undefined ? result.estimatedCount : p.meta.estimatedCount,
				isReadOnly: result.isReadOnly,
				actualCount: p.meta.actualCount
			},
			lastError: null
		}));
	}

	setPaginationActiveQueryId(tabId: string, queryId: string | null): string | null {
		const previous = this.#pagination(tabId)?.activeQueryId ?? null;
		this.#setPagination(tabId, (p) => ({ ...p, activeQueryId: queryId }));
		return previous;
	}

	clearPageCache(tabId: string): void {
		this.#setPagination(tabId, (p) => ({ ...p, pageCache: {} }));
	}

	setPaginationError(tabId: string, error: string | null): void {
		this.#setPagination(tabId, (p) => ({ ...p, lastError: error }));
	}

	updateQueryPaginationMeta(tabId: string, meta: Partial<QueryPagination['meta']>): void {
		this.#setPagination(tabId, (p) => ({ ...p, meta: { ...p.meta, ...meta } }));
	}

	getCachedPage(tabId: string, page: number): PageResult | undefined {
		return this.#pagination(tabId)?.pageCache[page];
	}

	// --- stream buffer ----------------------------------------------------------

	beginStreamBuffer(
		tabId: string,
		ownerQueryId: string,
		meta: {
			columns: unknown[];
			page: number;
			pageSize: number;
			estimatedCount?: number | null;
			autoLimitApplied?: boolean;
		}
	): void {
		this.#update(tabId, {
			streamingBuffer: { ownerId: ownerQueryId, rows: [], rowKeys: [], ...meta }
		});
	}

	appendStreamRows(tabId: string, ownerQueryId: string, rows: unknown[][], rowKeys: string[] = []): void {
		this.#update(tabId, (t) =>
			t.streamingBuffer && t.streamingBuffer.ownerId === ownerQueryId
				? {
						streamingBuffer: {
							...t.streamingBuffer,
							rows: [...t.streamingBuffer.rows, ...rows],
							rowKeys: [...t.streamingBuffer.rowKeys, ...rowKeys]
						}
					}
				: {}
		);
	}

	finalizeStreamBuffer(tabId: string, ownerQueryId: string): PageResult | null {
		const buffer = this.getTab(tabId)?.streamingBuffer;
		if (!buffer || buffer.ownerId !== ownerQueryId) return null;
		const result: PageResult = {
			columns: buffer.columns,
			rows: buffer.rows,
			rowKeys: buffer.rowKeys,
			totalRows: buffer.rows.length,
			rowsInPage: buffer.rows.length,
			estimatedCount: buffer.estimatedCount,
			autoLimitApplied: buffer.autoLimitApplied,
			executionTime: 0
		};
		if (this.#pagination(tabId)) this.recordPageResult(tabId, buffer.page, result);
		this.#update(tabId, { streamingBuffer: null });
		return result;
	}

	clearStreamBuffer(tabId: string, ownerQueryId?: string): void {
		this.#update(tabId, (t) =>
			!t.streamingBuffer || ownerQueryId === undefined || t.streamingBuffer.ownerId === ownerQueryId
				? { streamingBuffer: null }
				: {}
		);
	}

	reset(): void {
		this.tabs = [];
		this.activeTabId = null;
		this.executeRequest = null;
	}
}

export const tabsStore = new TabsStore();
