/**
 * Moving the workspace between connections and databases. Database and table
 * loads carry generations and re-check the selection after every await, so a
 * quick series of switches shows only the last one's results.
 */
import { pubSubStore } from '$lib/engines/redis/pubsub-store.svelte';
import { normalizeError, runtimeErrorText } from '$lib/client/errors';
import type { SavedConnection } from '$lib/connections/types';
import { adapterFor } from '$lib/engines/registry';
import { pendingEditStore } from '$lib/editing/pending-edits.svelte';
import { connectWithPasswordPrompt, forgetDeclinedPasswords, reloadConnectionTree } from '$lib/services/connection-actions';
import { connectionService } from '$lib/services/connection-service';
import { databasesFetcher, invalidateConnectionCaches, invalidateDatabaseCaches, tablesFetcher } from '$lib/services/database-service';
import { tabSessionManager } from '$lib/services/query-service';
import { connectionRuntimeStore } from '$lib/stores/connection-runtime.svelte';
import { connectionsStore } from '$lib/stores/connections.svelte';
import { executionLogStore } from '$lib/stores/execution-log.svelte';
import { closeTabsConfirmStore } from '$lib/stores/prompts.svelte';
import { recentConnections } from '$lib/stores/recent-connections.svelte';
import { systemSchemaPrefs } from '$lib/stores/system-schema-prefs.svelte';
import { tabObjectKey, tabShowsTable, tabsStore } from '$lib/stores/tabs.svelte';
import { toastStore } from '$lib/stores/toasts.svelte';
import { qualifiedTableName, scopeKey, workspaceStore } from '$lib/stores/workspace.svelte';

const RECONNECT_CODES = new Set(['CONN_002', 'CONN_008', 'CONNECTION_NOT_FOUND', 'NOT_CONNECTED']);

let databaseGeneration = 0;
let tableGeneration = 0;
let refreshGeneration = 0;
/** The database the back end was last switched to, per connection. */
const backendDatabase = new Map<string, string>();
/** The runtime state the workspace shows for its active connection when the runtime store has none. */
let activeState: string | null = null;

export function activeConnectionState(): string | null {
	return activeState;
}

function stateOf(id: string): string {
	const known = connectionRuntimeStore.getInfo(id)?.state;
	if (known) return known;
	return workspaceStore.activeConnection?.id === id && activeState ? activeState : 'idle';
}

function stillSelected(id: string, database?: string | null): boolean {
	if (workspaceStore.activeConnection?.id !== id) return false;
	return database === undefined || workspaceStore.selectedDatabase === database;
}

function rememberScope(): void {
	const key = workspaceStore.currentScopeKey;
	if (!key) return;
	workspaceStore.updateScopedState(
		{ activeTabId: tabsStore.activeTabId, selectedTable: workspaceStore.selectedTable },
		key
	);
}

function restoreScope(connectionId: string, database: string | null): void {
	if (!database) return;
	const state = workspaceStore.scopedTabStates[scopeKey(connectionId, database)];
	const tab = state?.activeTabId ? tabsStore.getTab(state.activeTabId) : undefined;
	// A query tab may have moved to another database since (a USE typed there).
	if (tab && tab.connectionId === connectionId && tab.database === database) activateTab(tab.id);
	else tabsStore.activate(tabsStore.tabs.find((t) => t.connectionId === connectionId && t.database === database)?.id ?? null);
	if (state?.selectedTable) workspaceStore.selectedTable = state.selectedTable;
}

export function configuredDatabase(connection: SavedConnection): string | null {
	const saved = connection.config?.database;
	// Redis lists its databases as db0, db1, ...; a saved "5" is db5.
	if (saved && connection.type === 'redis' && /^\d+$/.test(saved)) return `db${saved}`;
	if (saved) return saved;
	const url = connection.config?.connectionString;
	if (url) {
		try {
			const path = new URL(url).pathname.replace(/^\//, '');
			if (path) return decodeURIComponent(path.split('/')[0]!);
		} catch {
			// not a URL
		}
	}
	return null;
}

export function activateTab(id: string): void {
	const tab = tabsStore.getTab(id);
	if (!tab) return;
	tabsStore.activate(id);
	if (workspaceStore.selectedDatabase !== tab.database) workspaceStore.selectedDatabase = tab.database;
	workspaceStore.updateScopedState({ activeTabId: id });
	workspaceStore.selectedTable =
		tab.type === 'table' ? tabObjectKey(tab, adapterFor(tab.databaseType ?? workspaceStore.activeConnection?.type ?? '').hasSchemaSupport, workspaceStore.tables) : null;
	executionLogStore.setActiveTab(id);
}

// The workspace shows a failed connect in its own inline message (with Retry and
// Edit): nothing else reports it.
async function connect(connection: SavedConnection): Promise<void> {
	await connectWithPasswordPrompt(connection.id, { quiet: true });
}

/** A reconnect the page starts by itself: none after the user cancelled the password prompt. */
async function reconnectOnce(connection: SavedConnection, database: string | null): Promise<void> {
	await connectWithPasswordPrompt(connection.id, { automatic: true, quiet: true });
	if (database && adapterFor(connection.type).hasDatabaseConcept) {
		await connectionService.switchDatabase(connection.id, database);
		backendDatabase.set(connection.id, database);
	}
}

export async function loadTables(connection: SavedConnection, database: string, retried = false): Promise<void> {
	const generation = ++tableGeneration;
	const current = () => generation === tableGeneration && stillSelected(connection.id, database);
	workspaceStore.isLoadingTables = true;
	workspaceStore.tableLoadError = null;
	try {
		await systemSchemaPrefs.load();
		const system = systemSchemaPrefs.getShowSystemSchemas(connection.id);
		const tables = await tablesFetcher(connection.id, database, system);
		if (!current()) return;
		workspaceStore.setTables(tables ?? []);
		const listed = tables ?? [];
		const names = new Set(listed.map(qualifiedTableName));
		const gone = tabsStore.tabs.filter(
			(t) =>
				t.type === 'table' &&
				t.connectionId === connection.id &&
				t.database === database &&
				!t.isModified &&
				(t.table ? !listed.some((e) => tabShowsTable(t, e)) : !!t.tableName && !names.has(t.tableName))
		);
		if (gone.length > 0) tabsStore.closeTabs(gone.map((t) => t.id));
	} catch (error) {
		if (!current()) return;
		const e = normalizeError(error);
		if (!retried && RECONNECT_CODES.has(e.code)) {
			try {
				await reconnectOnce(connection, database);
				if (!current()) return;
				await loadTables(connection, database, true);
				return;
			} catch {
				// fall through to the error below
			}
		}
		if (e.code === 'CONN_002' || e.code === 'CONNECTION_NOT_FOUND') {
			workspaceStore.tableLoadError = 'Database connection lost. Please reconnect to continue.';
			activeState = 'error';
		} else workspaceStore.tableLoadError = e.message || 'Failed to load tables';
	} finally {
		if (generation === tableGeneration) workspaceStore.isLoadingTables = false;
	}
}

export async function loadDatabases(connection: SavedConnection, retried = false): Promise<void> {
	const generation = ++databaseGeneration;
	const current = () => generation === databaseGeneration && stillSelected(connection.id);
	const adapter = adapterFor(connection.type);
	try {
		if (!adapter.hasDatabaseSelector) {
			workspaceStore.setDatabases(['Default']);
			workspaceStore.selectedDatabase = 'Default';
			await loadTables(connection, 'Default');
			return;
		}
		const databases = (await databasesFetcher(connection.id)) ?? [];
		if (!current()) return;
		workspaceStore.setDatabases(databases);
		if (databases.length === 0) {
			workspaceStore.isLoadingTables = false;
			return;
		}
		const selected = workspaceStore.selectedDatabase;
		const configured = configuredDatabase(connection);
		const choice =
			selected && databases.includes(selected)
				? selected
				: configured && databases.includes(configured)
					? configured
					: databases[0]!;
		workspaceStore.selectedDatabase = choice;
		if (adapter.hasSwitchableDatabases && backendDatabase.get(connection.id) !== choice) {
			let now: string | null = null;
			try {
				now = await connectionService.currentDatabase(connection.id);
			} catch (error) {
				console.warn('Failed to read current database, falling back to database sync:', error);
			}
			if (now !== choice) {
				try {
					await connectionService.switchDatabase(connection.id, choice);
				} catch (error) {
					console.error('Failed to set initial database:', error);
				}
			}
			backendDatabase.set(connection.id, choice);
			if (!current()) return;
		}
		if (connection.type === 'redis') workspaceStore.setTables([]);
		else await loadTables(connection, choice);
	} catch (error) {
		if (!current()) return;
		const e = normalizeError(error);
		if (!retried && RECONNECT_CODES.has(e.code)) {
			try {
				await reconnectOnce(connection, workspaceStore.selectedDatabase);
				if (current()) await loadDatabases(connection, true);
				return;
			} catch {
				// fall through
			}
		}
		console.error('Failed to load databases:', error);
		workspaceStore.setDatabases([]);
		workspaceStore.isLoadingTables = false;
	}
}

/** Switches the workspace to a connection (a pick in the switcher, the hot bar or a reconnect). */
export async function switchToConnection(
	connection: SavedConnection,
	options: { force?: boolean; userInitiated?: boolean } = {}
): Promise<void> {
	const current = workspaceStore.activeConnection;
	const state = stateOf(connection.id);
	const offline = state === 'error' || state === 'disconnected';
	if (current?.id === connection.id && !options.force && !(options.userInitiated && offline)) return;
	recentConnections.add(connection.id);
	if (current?.id !== connection.id) workspaceStore.clearTransientRefreshState();
	rememberScope();
	connectionsStore.setFocusedConnectionId(connection.id);
	workspaceStore.setActiveConnection(connection);
	activeState = state;
	workspaceStore.selectedTable = null;
	workspaceStore.setTables([]);
	workspaceStore.isLoadingTables = true;
	const cached = databasesFetcher.get(`databases:${connection.id}`);
	workspaceStore.setDatabases(Array.isArray(cached) ? cached : []);

	if (offline && !options.userInitiated) {
		workspaceStore.isLoadingTables = false;
		workspaceStore.tableLoadError = runtimeErrorText(connectionRuntimeStore.getInfo(connection.id)?.errorMessage) || 'Connection is offline';
		restoreScope(connection.id, workspaceStore.selectedDatabase);
		return;
	}
	try {
		if (state !== 'connected') {
			activeState = 'connecting';
			await connect(connection);
			activeState = 'connected';
		}
		if (!stillSelected(connection.id)) return;
		await loadDatabases(connection);
		if (!stillSelected(connection.id)) return;
		restoreScope(connection.id, workspaceStore.selectedDatabase);
	} catch (error) {
		if (!stillSelected(connection.id)) return;
		console.error('Failed to establish connection:', error);
		workspaceStore.setTables([]);
		workspaceStore.selectedTable = null;
		workspaceStore.isLoadingTables = false;
		activeState = 'error';
		workspaceStore.tableLoadError = normalizeError(error).message || 'Connection is offline';
	}
}

/**
 * The picker's database on the active connection: the tabs of that database
 * are shown, and the connection's own statements (every tab without a
 * connection of its own) run there. The scope left was remembered before.
 */
async function showDatabase(connection: SavedConnection, database: string): Promise<void> {
	// The connection first: once the picker shows the database, a new tab's
	// statements run there.
	const adapter = adapterFor(connection.type);
	if (adapter.hasDatabaseConcept && adapter.hasSwitchableDatabases) {
		try {
			await connectionService.switchDatabase(connection.id, database);
			backendDatabase.set(connection.id, database);
		} catch (error) {
			console.error('Failed to switch database:', error);
		}
	}
	workspaceStore.selectedDatabase = database;
	if (connection.type === 'redis') workspaceStore.setTables([]);
	else await loadTables(connection, database);
	restoreScope(connection.id, database);
}

/**
 * A query tab's session is now in `database` (the core answered so after a
 * USE typed there): the tab keeps it, and while it is active the picker
 * shows it, with the tab staying in front.
 */
export async function followTabDatabase(tabId: string, database: string): Promise<void> {
	const tab = tabsStore.getTab(tabId);
	if (!tab || tab.database === database) return;
	const connection = workspaceStore.activeConnection;
	const shown = tabsStore.activeTabId === tabId && connection?.id === tab.connectionId;
	if (shown) rememberScope();
	tabsStore.setTabDatabase(tabId, database);
	if (!shown || !connection || workspaceStore.selectedDatabase === database) return;
	await showDatabase(connection, database);
	activateTab(tabId);
}

/**
 * A pick for the active query tab whose session keeps a connection of its
 * own: the core changes the database there (it decides when that applies).
 * Answers the tab moved, null when the pick is the connection's alone, and
 * false when the core refused it (the picker then stays).
 */
async function moveTabSession(connection: SavedConnection, database: string): Promise<string | null | false> {
	const tab = tabsStore.activeTabId ? tabsStore.getTab(tabsStore.activeTabId) : undefined;
	if (!tab || tab.type !== 'query' || tab.connectionId !== connection.id) return null;
	let now: string | null;
	try {
		now = await tabSessionManager.useDatabase(tab.id, database);
	} catch (error) {
		toastStore.error(normalizeError(error).message || `Could not switch the tab to ${database}`);
		return false;
	}
	if (now === null) return null;
	tabsStore.setTabDatabase(tab.id, now);
	return tab.id;
}

export async function switchDatabaseTo(database: string): Promise<void> {
	const connection = workspaceStore.activeConnection;
	if (!connection || workspaceStore.selectedDatabase === database) return;
	rememberScope();
	const moved = await moveTabSession(connection, database);
	if (moved === false) return;
	await showDatabase(connection, database);
	if (moved) activateTab(moved);
}

/**
 * Reads the active database's table list from the server again (the title bar's
 * "Refresh tables", the header's Refresh and Mod+R). The cached listing is dropped
 * first: a table created in a query tab is then listed.
 */
export async function refreshTables(): Promise<void> {
	const connection = workspaceStore.activeConnection;
	const database = workspaceStore.selectedDatabase;
	if (!connection || !database || workspaceStore.isRefreshing) return;
	const mine = ++refreshGeneration;
	workspaceStore.setRefreshing(true);
	try {
		invalidateDatabaseCaches(connection.id, database);
		tabsStore.reloadDiagramTabs(connection.id, database);
		if (connection.type === 'redis') workspaceStore.setTables([]);
		else await loadTables(connection, database);
	} finally {
		if (mine === refreshGeneration) workspaceStore.setRefreshing(false);
	}
}

/** A cancelled refresh leaves the list as it was: its answer is no longer taken. */
export function cancelTableRefresh(): void {
	refreshGeneration++;
	tableGeneration++;
	workspaceStore.isLoadingTables = false;
	workspaceStore.setRefreshing(false);
}

export function closeTabNow(id: string): void {
	const tab = tabsStore.getTab(id);
	if (!tab) return;
	const wasActive = tabsStore.activeTabId === id;
	tabsStore.closeTab(id);
	pubSubStore.tabsClosed([tab], tabsStore.tabs);
	executionLogStore.clearTab(id);
	if (wasActive) {
		const first = tabsStore.tabs.find((t) => t.connectionId === tab.connectionId && t.database === tab.database);
		if (first) activateTab(first.id);
		else tabsStore.activate(null);
	}
	pendingEditStore.reconcileOwner(tabsStore.tabs.map((t) => t.id));
	void tabSessionManager.closeSessionForTab(id);
}

export async function disconnectWorkspace(connection: SavedConnection): Promise<boolean> {
	const tabs = tabsStore.tabs.filter((t) => t.connectionId === connection.id);
	const modified = tabs.filter((t) => t.isModified).length;
	if (modified > 0 && !(await closeTabsConfirmStore.confirm(modified))) return false;
	try {
		await Promise.all(tabs.map((t) => tabSessionManager.closeSessionForTab(t.id)));
		tabsStore.closeTabs(tabs.map((t) => t.id));
		for (const t of tabs) executionLogStore.clearTab(t.id);
		pendingEditStore.reconcileOwner(tabsStore.tabs.map((t) => t.id));
		workspaceStore.clearScopedTabStatesByConnection(connection.id);
		await connectionService.disconnect(connection.id);
		invalidateConnectionCaches(connection.id);
		backendDatabase.delete(connection.id);
		if (workspaceStore.activeConnection?.id === connection.id) {
			databaseGeneration++;
			tableGeneration++;
			workspaceStore.selectedDatabase = null;
			workspaceStore.setDatabases([]);
			workspaceStore.setTables([]);
			workspaceStore.selectedTable = null;
			workspaceStore.isLoadingTables = false;
			activeState = 'disconnected';
		}
		await reloadConnectionTree().catch(() => {});
		return true;
	} catch (error) {
		console.error('Failed to disconnect:', error);
		return false;
	}
}

export async function reconnectWorkspace(connection: SavedConnection): Promise<void> {
	try {
		await connect(connection);
		invalidateConnectionCaches(connection.id);
		activeState = 'connected';
		await switchToConnection(connection, { force: true });
		toastStore.success(`Reconnected to ${connection.name}`);
	} catch (error) {
		console.error('Failed to reconnect:', error);
		await switchToConnection(connection, {});
	}
}

/** For tests: forget the generations and remembered databases. */
export function resetWorkspaceFlows(): void {
	databaseGeneration = 0;
	tableGeneration = 0;
	backendDatabase.clear();
	activeState = null;
	forgetDeclinedPasswords();
}
