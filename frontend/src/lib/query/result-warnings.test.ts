import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { TabsStore } from '$lib/stores/tabs.svelte';
import { fetchQueryPage } from './query-execution';
import { resultWarnings, warningLogLines } from './result-warnings';

const LOST = "Some characters could not be converted from their column's code page and are shown as '?'";

describe('result warnings', () => {
	it.each([
		['no member', {}, []],
		['no result', null, []],
		['not a list', { warnings: LOST }, []],
		['empty list', { warnings: [] }, []],
		['in order sent', { warnings: ['b', 'a'] }, ['b', 'a']],
		['blank, repeated and non-text items dropped', { warnings: [LOST, '  ', 7, null, ` ${LOST} `, 'Only the first 10000 documents'] }, [LOST, 'Only the first 10000 documents']]
	])('%s', (_name, result, expected) => {
		expect(resultWarnings(result)).toEqual(expected);
	});

	it('each warning becomes a log line after the stamp', () => {
		expect(warningLogLines({ warnings: ['one', 'two'] }, '[t]')).toEqual(['[t] Warning: one', '[t] Warning: two']);
		expect(warningLogLines({ warnings: [] }, '[t]')).toEqual([]);
	});
});

describe('a fetched page keeps its warnings', () => {
	afterEach(() => vi.unstubAllGlobals());

	it('the cached page carries them; a later clean page has none', async () => {
		const store = new TabsStore();
		const tabId = store.openQueryWithType('c1', 'shop', 'New Query', 'mssql');
		store.initQueryPagination(tabId, { originalQuery: 'SELECT latin FROM legacy', originalQueryHash: 'h', runDocHash: 'h' });
		let warnings: string[] = [LOST];
		installFakeBridge({
			db_queries_execute: () => ({ contractVersion: 1, columns: [{ name: 'latin' }], rows: [['a€?éz']], rowKeys: ['0'], totalRows: 1, rowsInPage: 1, isReadOnly: true, warnings }),
			db_queries_cancel: () => null
		});
		const ctx = { tabId, connectionId: 'c1', database: 'shop', query: 'SELECT latin FROM legacy', pageSize: 500 };
		const first = await fetchQueryPage({ ...ctx, page: 1 }, store);
		expect(first.kind).toBe('result');
		expect(resultWarnings(store.getCachedPage(tabId, 1))).toEqual([LOST]);
		warnings = [];
		await fetchQueryPage({ ...ctx, page: 2 }, store);
		expect(resultWarnings(store.getCachedPage(tabId, 2))).toEqual([]);
		expect(resultWarnings(store.getCachedPage(tabId, 1))).toEqual([LOST]);
	});
});
