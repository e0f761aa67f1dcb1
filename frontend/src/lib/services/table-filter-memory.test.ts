import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { fromStoredState, loadRememberedFilters, saveRememberedFilters, toStoredConfig } from './table-filter-memory';

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const key = { connectionId: 'c1', databaseName: 'app', tableName: 'public."Order Items"' };

describe('the filter bar memory', () => {
	it('stores every row with all members and the OR logic, and reads them back', () => {
		const text = toStoredConfig(
			[
				{ id: 'f1', column: 'name', operator: 'NOT LIKE', value: 'test%', enabled: true },
				{ id: 'f2', column: 'n', operator: 'IN', value: 5 },
				{ column: 'doc', operator: 'IS NULL', enabled: false }
			],
			'OR'
		);
		const stored = JSON.parse(text);
		expect(stored.filterLogic).toBe('OR');
		expect(stored.filters[1]).toEqual({ id: 'f2', column: 'n', operator: 'IN', value: '5', enabled: true, logicOperator: null });
		expect(stored.filters[2].value).toBe('');
		expect(typeof stored.filters[2].id).toBe('string');
		const back = fromStoredState({ filters: stored, show_filters: true });
		expect(back?.filterLogic).toBe('OR');
		expect(back?.showFilters).toBe(true);
		expect(back?.filters.map((f) => f.operator)).toEqual(['NOT LIKE', 'IN', 'IS NULL']);
		expect(fromStoredState(null)).toBeNull();
		expect(fromStoredState({ filters: { filters: [] } })?.filterLogic).toBe('AND');
	});

	it('talks to table_filters_* and never throws at the grid', async () => {
		const saved: Record<string, unknown>[] = [];
		installFakeBridge({
			table_filters_save: (args) => {
				saved.push(args);
				return null;
			},
			table_filters_get: () => ({
				filters: { filters: [{ id: 'a', column: 'x', operator: 'exists', value: '', enabled: true, logicOperator: null }], filterLogic: 'OR' },
				show_filters: true
			})
		});
		await saveRememberedFilters(key, { filters: [{ id: 'a', column: 'x', operator: 'exists' }], filterLogic: 'OR', showFilters: true });
		expect(saved[0]).toMatchObject({ ...key, showFilters: true });
		expect(typeof saved[0]?.filters).toBe('string');
		expect((await loadRememberedFilters(key))?.filters[0]?.operator).toBe('exists');

		installFakeBridge({});
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		expect(await loadRememberedFilters(key)).toBeNull();
		await expect(saveRememberedFilters(key, { filters: [], filterLogic: 'AND', showFilters: false })).resolves.toBeUndefined();
	});
});
