import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { TabsStore } from '$lib/stores/tabs.svelte';
import { fetchQueryCount, fetchQueryPage } from './query-execution';

const page = (n: number) => ({ contractVersion: 1, columns: [{ name: 'n' }], rows: [[n]], rowKeys: ['0'], totalRows: 1, rowsInPage: 1, isReadOnly: true });

describe('query tab requests', () => {
	let store: TabsStore;
	let tabId: string;
	beforeEach(() => {
		store = new TabsStore();
		tabId = store.openQueryWithType('c1', 'db', 'New Query', 'postgresql');
		store.initQueryPagination(tabId, { originalQuery: 'select 1', originalQueryHash: 'h', runDocHash: 'h' });
	});
	afterEach(() => vi.unstubAllGlobals());

	it('sends the page as offset and explicit limit, history only for page 1', async () => {
		const bridge = installFakeBridge({ db_queries_execute: () => page(1), db_queries_cancel: () => null });
		const outcome = await fetchQueryPage({ tabId, connectionId: 'c1', database: 'db', query: 'select 1', page: 3, pageSize: 500 }, store);
		expect(outcome.kind).toBe('result');
		const [, args] = bridge.invoke.mock.calls[0]!;
		expect(args).toMatchObject({
			connectionId: 'c1',
			query: 'select 1',
			options: { autoLimit: { mode: 'explicit', value: 500 }, offset: 1000, saveToHistory: false, tabId, userAuthored: true, database: 'db' }
		});
		expect((args as { options: { queryId: string } }).options.queryId).toMatch(new RegExp(`^page-${tabId}-\\d+-[0-9a-z]{7}$`));
		expect(store.getCachedPage(tabId, 3)?.rows).toEqual([[1]]);
	});

	it('a count started while a page loads cancels the page; the late page is not recorded', async () => {
		let release: (v: unknown) => void = () => {};
		const bridge = installFakeBridge({
			db_queries_execute: (args) =>
				String(args.query).startsWith('SELECT COUNT') ? { ...page(0), rows: [[4321]] } : new Promise((r) => (release = r)),
			db_queries_cancel: () => null
		});
		const pending = fetchQueryPage({ tabId, connectionId: 'c1', database: 'db', query: 'select 1', page: 2, pageSize: 10 }, store);
		const pageId = store.getTab(tabId)!.settings.queryPagination!.activeQueryId!;
		const count = await fetchQueryCount({ tabId, connectionId: 'c1', database: 'db', query: 'select 1', countSql: 'SELECT COUNT(*) as total FROM (\nselect 1\n) as subquery' }, store);
		expect(count).toBe(4321);
		expect(bridge.invoke.mock.calls.some(([name, a]) => name === 'db_queries_cancel' && (a as { queryId: string }).queryId === pageId)).toBe(true);
		release(page(2));
		expect((await pending).kind).toBe('dropped');
		expect(store.getCachedPage(tabId, 2)).toBeUndefined();
		expect(store.getTab(tabId)!.settings.queryPagination!.meta.actualCount).toBe(4321);
	});

	it('a cancelled fetch records nothing; another failure becomes the error', async () => {
		installFakeBridge({ db_queries_execute: () => Promise.reject({ code: 'QUERY_002', message: 'Query was cancelled', category: 'QUERY' }) });
		expect((await fetchQueryPage({ tabId, connectionId: 'c1', database: 'db', query: 'x', page: 1, pageSize: 10 }, store)).kind).toBe('cancelled');
		expect(store.getTab(tabId)!.settings.queryPagination!.lastError).toBeNull();
		installFakeBridge({ db_queries_execute: () => Promise.reject({ code: 'QUERY_001', message: 'syntax error', category: 'QUERY' }) });
		expect(await fetchQueryPage({ tabId, connectionId: 'c1', database: 'db', query: 'x', page: 1, pageSize: 10 }, store)).toEqual({ kind: 'error', message: 'syntax error' });
		expect(store.getTab(tabId)!.settings.queryPagination!.lastError).toBe('syntax error');
	});
});
