import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SavedConnection } from '$lib/connections/types';
import { databasesFetcher, tablesFetcher } from '$lib/services/database-service';
import { connectionRuntimeStore } from '$lib/stores/connection-runtime.svelte';
import { workspaceStore } from '$lib/stores/workspace.svelte';
import { connectWithPasswordPrompt, reloadConnectionTree } from '$lib/services/connection-actions';
import { passwordPromptStore } from '$lib/stores/prompts.svelte';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { tabSessionManager } from '$lib/services/query-service';
import { tabsStore } from '$lib/stores/tabs.svelte';
import {
	cancelTableRefresh,
	followTabDatabase,
	loadDatabases,
	refreshTables,
	resetWorkspaceFlows,
	switchDatabaseTo,
	switchToConnection
} from './workspace-flows';

const pg = { id: 'c1', name: 'pg', type: 'postgresql', config: { database: 'app' } } as SavedConnection;
const tree = () => ({ groups: [], ungroupedConnections: [pg] });

describe('workspace flows', () => {
	beforeEach(() => {
		resetWorkspaceFlows();
		workspaceStore.reset();
		connectionRuntimeStore.clearAll();
		databasesFetcher.clear();
		tablesFetcher.clear();
	});
	afterEach(() => vi.unstubAllGlobals());

	it('switching to an offline connection without a user action shows it offline and does not connect', async () => {
		const bridge = installFakeBridge({ settings_list: () => ({}) });
		connectionRuntimeStore.applyRecord({ connectionId: 'c1', state: 'error', stateVersion: 1, errorMessage: 'refused' });
		await switchToConnection(pg);
		expect(bridge.invoke.mock.calls.map(([name]) => name)).not.toContain('connections_connect');
		expect(workspaceStore.tableLoadError).toBe('refused');
		expect(workspaceStore.activeConnection?.id).toBe('c1');
	});

	it('a database list failing with CONN_008 reconnects and retries once; a second failure empties the list', async () => {
		let listCalls = 0;
		const bridge = installFakeBridge({
			databases_list: () => {
				listCalls += 1;
				throw { code: 'CONN_008', message: 'not connected', category: 'CONNECTION' };
			},
			connections_connect: () => null,
			connections_switch_database: () => null,
			connections_get_tree: tree,
			settings_list: () => ({})
		});
		workspaceStore.setActiveConnection(pg);
		workspaceStore.setDatabases(['stale']);
		await loadDatabases(pg);
		expect(listCalls).toBe(2);
		expect(bridge.invoke.mock.calls.filter(([name]) => name === 'connections_connect')).toHaveLength(1);
		expect(workspaceStore.databases).toEqual([]);
	});

	it('after Cancel at the password prompt the page does not log in again by itself; the user can ask again', async () => {
		const AUTH = { code: 'CONN_012', message: 'password authentication failed', category: 'CONNECTION' };
		const bridge = installFakeBridge({
			connections_get_tree: tree,
			connections_connect: () => {
				throw AUTH;
			},
			databases_list: () => {
				throw { code: 'CONN_008', message: 'not connected', category: 'CONNECTION' };
			},
			settings_list: () => ({})
		});
		const connects = () => bridge.invoke.mock.calls.filter(([name]) => name === 'connections_connect').length;
		await reloadConnectionTree();
		const first = connectWithPasswordPrompt('c1');
		await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
		passwordPromptStore.cancel();
		await expect(first).rejects.toMatchObject({ code: AUTH.code });
		expect(connects()).toBe(1);

		// The listing finds the connection gone: no reconnect, no second prompt.
		workspaceStore.setActiveConnection(pg);
		await loadDatabases(pg);
		expect(connects()).toBe(1);
		expect(passwordPromptStore.open).toBe(false);

		// Connecting again on purpose asks again, before any attempt: Cancel tries nothing.
		const again = connectWithPasswordPrompt('c1');
		await vi.waitFor(() => expect(passwordPromptStore.open).toBe(true));
		expect(connects()).toBe(1);
		passwordPromptStore.cancel();
		await expect(again).rejects.toMatchObject({ code: AUTH.code });
		expect(connects()).toBe(1);
	});

	it('picks the configured database and loads its tables', async () => {
		installFakeBridge({
			databases_list: () => ['postgres', 'app'],
			connections_current_database: () => 'postgres',
			connections_switch_database: () => null,
			tables_list: () => [{ name: 'orders', schema: 'public' }],
			settings_list: () => ({})
		});
		workspaceStore.setActiveConnection(pg);
		await loadDatabases(pg);
		expect(workspaceStore.selectedDatabase).toBe('app');
		expect(workspaceStore.tables.map((t) => t.name)).toEqual(['orders']);
	});

	it('a refresh asks the server again past the cached listing; a cancelled one keeps the list as it was', async () => {
		let listed = [{ name: 'orders', schema: 'public' }];
		let release: (() => void) | null = null;
		let hold = false;
		const bridge = installFakeBridge({
			databases_list: () => ['app'],
			connections_current_database: () => 'app',
			tables_list: () =>
				hold ? new Promise((resolve) => (release = () => resolve(listed))) : listed,
			settings_list: () => ({})
		});
		workspaceStore.setActiveConnection(pg);
		await loadDatabases(pg);
		listed = [...listed, { name: 'made_in_a_query', schema: 'public' }];
		await refreshTables();
		expect(workspaceStore.tables.map((t) => t.name)).toEqual(['orders', 'made_in_a_query']);
		expect(bridge.invoke.mock.calls.filter(([name]) => name === 'tables_list')).toHaveLength(2);
		expect(workspaceStore.isRefreshing).toBe(false);

		hold = true;
		listed = [];
		const pending = refreshTables();
		await vi.waitFor(() => expect(release).not.toBeNull());
		expect(workspaceStore.isRefreshing).toBe(true);
		cancelTableRefresh();
		release!();
		await pending;
		expect(workspaceStore.tables.map((t) => t.name)).toEqual(['orders', 'made_in_a_query']);
		expect(workspaceStore.isRefreshing).toBe(false);
	});

	it('a Redis connection saved with Database 5 opens on db5', async () => {
		const redis = { id: 'r1', name: 'cache', type: 'redis', config: { database: '5' } } as SavedConnection;
		const switched: unknown[] = [];
		installFakeBridge({
			databases_list: () => ['db0', 'db1', 'db2', 'db3', 'db4', 'db5'],
			connections_current_database: () => '5',
			connections_switch_database: (args: unknown) => {
				switched.push(args);
				return null;
			},
			settings_list: () => ({})
		});
		workspaceStore.setActiveConnection(redis);
		await loadDatabases(redis);
		expect(workspaceStore.selectedDatabase).toBe('db5');
		expect(JSON.stringify(switched)).not.toContain('db0');
	});
	describe('the picker of a query tab', () => {
		const maria = { id: 'm1', name: 'maria', type: 'mariadb', config: { database: 'app' } } as SavedConnection;

		// A query tab with its session on the active MariaDB connection; `inSession`
		// is the core's answer to a pick (null: the connection's database).
		async function setUp(inSession: (database: string) => string | null) {
			tabsStore.reset();
			const bridge = installFakeBridge({
				sessions_create: () => null,
				sessions_set_connection: () => null,
				sessions_use_database: (args: unknown) => ({ database: inSession((args as { database: string }).database) }),
				connections_switch_database: () => null,
				tables_list: () => [],
				settings_list: () => ({})
			});
			workspaceStore.setActiveConnection(maria);
			workspaceStore.setDatabases(['app', 'other']);
			workspaceStore.selectedDatabase = 'app';
			const id = tabsStore.openQueryWithType('m1', 'app', 'Query', 'mariadb');
			tabsStore.activate(id);
			await tabSessionManager.createSessionForTab({ id, connectionId: 'm1' });
			const calls = (name: string) => bridge.invoke.mock.calls.filter(([n]) => n === name);
			return { id, calls };
		}

		// Either way the connection follows the picker, for the tabs that run on it.
		it.each([
			['its own session takes the pick and the tab moves along', (d: string) => d, 'other', true],
			['a session on the pool leaves it to the connection', () => null, 'app', false]
		])('%s', async (_name, inSession, tabDatabase, staysActive) => {
			const { id, calls } = await setUp(inSession);
			await switchDatabaseTo('other');
			expect(calls('sessions_use_database')).toHaveLength(1);
			expect(calls('connections_switch_database')).toHaveLength(1);
			expect(workspaceStore.selectedDatabase).toBe('other');
			expect(tabsStore.getTab(id)?.database).toBe(tabDatabase);
			expect(tabsStore.activeTabId === id).toBe(staysActive);
		});

		it('a failed pick keeps the picker and the connection where they were', async () => {
			const { calls } = await setUp(() => {
				throw { code: 'QUERY_001', message: "Unknown database 'other'", category: 'QUERY' };
			});
			await switchDatabaseTo('other');
			expect(workspaceStore.selectedDatabase).toBe('app');
			expect(calls('connections_switch_database')).toHaveLength(0);
		});

		it('follows a USE typed in the tab, the tab staying in front', async () => {
			const { id, calls } = await setUp((d) => d);
			await followTabDatabase(id, 'other');
			expect(tabsStore.getTab(id)?.database).toBe('other');
			expect(workspaceStore.selectedDatabase).toBe('other');
			expect(tabsStore.activeTabId).toBe(id);
			expect(calls('sessions_use_database')).toHaveLength(0);
			expect(calls('connections_switch_database')).toHaveLength(1);
		});
	});
});
