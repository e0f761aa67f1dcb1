/**
 * The Data view's filter bar memory: a table opened without filters of its own gets its remembered
 * ones back; later changes to the bar (its rows, their logic, whether it shows) are remembered.
 */
import type { TableFilter } from '$lib/engines/types';
import { loadRememberedFilters, saveRememberedFilters, type FilterLogic } from '$lib/services/table-filter-memory';
import type { TabSettings } from '$lib/stores/tabs.svelte';

/** The view's table, read by the effects as it changes. */
export interface RememberedTable {
	readonly active: boolean;
	readonly connectionId: string | undefined;
	readonly database: string;
	readonly tableName: string;
	/** The name the memory stores the table's filters under. */
	readonly memoryName: string;
	readonly settings: TabSettings | undefined;
	setSettings(change: Record<string, unknown>): void;
}

const rememberedText = (filters: TableFilter[], logic: string, show: boolean) =>
	JSON.stringify([filters.map((f) => [f.column, f.operator, f.value ?? '', f.enabled !== false]), logic, show]);

/** Starts the memory's effects: to be called while the view is being set up. */
export function rememberTableFilters(table: RememberedTable): void {
	let memoryKey = $state('');
	let lastRemembered = '';
	$effect(() => {
		const connectionId = table.connectionId;
		if (!table.active || !connectionId || !table.tableName) return;
		const database = table.database;
		const memoryName = table.memoryName;
		const key = JSON.stringify([connectionId, database, memoryName]);
		if (key === memoryKey) return;
		const settings = table.settings;
		const hasOwn = ((settings?.filters ?? []) as TableFilter[]).length > 0;
		void (async () => {
			const remembered = hasOwn ? null : await loadRememberedFilters({ connectionId, databaseName: database, tableName: memoryName });
			if (remembered && remembered.filters.length > 0) {
				const usable = remembered.filters.filter((f) => f.enabled !== false && f.column);
				table.setSettings({
					filters: remembered.filters,
					filterLogic: remembered.filterLogic,
					showFilters: remembered.showFilters,
					appliedFilters: usable,
					currentPage: 1
				});
				lastRemembered = rememberedText(remembered.filters, remembered.filterLogic, remembered.showFilters);
			} else {
				const now = table.settings;
				lastRemembered = rememberedText((now?.filters ?? []) as TableFilter[], now?.filterLogic ?? 'AND', !!now?.showFilters);
			}
			memoryKey = key;
		})();
	});
	let rememberTimer: ReturnType<typeof setTimeout> | undefined;
	$effect(() => {
		const settings = table.settings;
		const filters = (settings?.filters ?? []) as TableFilter[];
		const filterLogic = (settings?.filterLogic ?? 'AND') as FilterLogic;
		const showFilters = !!settings?.showFilters;
		const connectionId = table.connectionId;
		const key = memoryKey;
		if (!connectionId || !key || key !== JSON.stringify([connectionId, table.database, table.memoryName])) return;
		const database = table.database;
		const memoryName = table.memoryName;
		const text = rememberedText(filters, filterLogic, showFilters);
		if (text === lastRemembered) return;
		lastRemembered = text;
		const target = { connectionId, databaseName: database, tableName: memoryName };
		const snapshot = { filters: filters.map((f) => ({ ...f })), filterLogic, showFilters };
		clearTimeout(rememberTimer);
		rememberTimer = setTimeout(() => void saveRememberedFilters(target, snapshot), 300);
	});
}
