/**
 * The filter bar's memory: per connection, database and table the back end
 * keeps the filter rows, their AND/OR logic and whether the bar is shown.
 */
import { invokeQuiet } from '$lib/client/invoke';
import type { TableFilter } from '$lib/stores/tabs.svelte';

export type FilterLogic = 'AND' | 'OR';

export interface RememberedFilters {
	filters: TableFilter[];
	filterLogic: FilterLogic;
	showFilters: boolean;
}

export interface TableKey {
	connectionId: string;
	databaseName: string;
	tableName: string;
}

interface StoredFilter {
	id: string;
	column: string;
	operator: string;
	value: string;
	enabled: boolean;
	logicOperator: FilterLogic | null;
}

interface StoredState {
	filters?: { filters?: StoredFilter[]; filterLogic?: FilterLogic | null };
	show_filters?: boolean;
}

let counter = 0;

function valueText(value: unknown): string {
	if (value === undefined || value === null) return '';
	return typeof value === 'string' ? value : typeof value === 'object' ? JSON.stringify(value) : String(value);
}

/** The JSON text the back end stores: every row with all six members, and the logic. */
export function toStoredConfig(filters: TableFilter[], filterLogic: FilterLogic): string {
	const rows: StoredFilter[] = filters.map((f) => ({
		id: typeof f.id === 'string' && f.id ? f.id : `filter-${++counter}`,
		column: typeof f.column === 'string' ? f.column : '',
		operator: f.operator,
		value: valueText(f.value),
		enabled: f.enabled !== false,
		logicOperator: f.logicOperator === 'AND' || f.logicOperator === 'OR' ? f.logicOperator : null
	}));
	return JSON.stringify({ filters: rows, filterLogic });
}

export function fromStoredState(state: StoredState | null | undefined): RememberedFilters | null {
	if (!state || !state.filters) return null;
	const filters = (state.filters.filters ?? []).map((f) => ({
		id: f.id,
		column: f.column,
		operator: f.operator,
		value: f.value,
		enabled: f.enabled,
		...(f.logicOperator ? { logicOperator: f.logicOperator } : {})
	}));
	return { filters, filterLogic: state.filters.filterLogic === 'OR' ? 'OR' : 'AND', showFilters: !!state.show_filters };
}

/** The remembered filters of a table, or null (none, or the back end could not say). */
export async function loadRememberedFilters(key: TableKey): Promise<RememberedFilters | null> {
	try {
		return fromStoredState(await invokeQuiet<StoredState | null>('table_filters_get', { ...key }));
	} catch (error) {
		console.warn('Could not read the remembered filters:', error);
		return null;
	}
}

export async function saveRememberedFilters(key: TableKey, remembered: RememberedFilters): Promise<void> {
	try {
		await invokeQuiet('table_filters_save', {
			...key,
			filters: toStoredConfig(remembered.filters, remembered.filterLogic),
			showFilters: remembered.showFilters
		});
	} catch (error) {
		console.warn('Could not remember the filters:', error);
	}
}
