/**
 * A table page's foreign-key links: which columns link to a row of another table, and opening that
 * table filtered to the row a linked cell names.
 */
import type { TableFilter } from '$lib/engines/types';
import type { GridColumn } from '$lib/grid/grid-model';
import type { TableStructureAnswer } from '$lib/services/structure-service';
import { randomUuid } from '$lib/stores/ids';
import { tabsStore } from '$lib/stores/tabs.svelte';
import { toastStore } from '$lib/stores/toasts.svelte';
import { qualifiedTableName, workspaceStore } from '$lib/stores/workspace.svelte';
import { activateTab } from '$lib/workspace/workspace-flows';

export interface ForeignKeyLink {
	column: string;
	referencedTable: string;
	referencedColumn: string;
}

/** Links only for keys of one column, and not on enum columns. */
export function foreignKeyLinks(structure: TableStructureAnswer['data'], columns: GridColumn[]): ForeignKeyLink[] {
	const enums = new Set(columns.filter((c) => c.enumValues && !/^bool/i.test(c.type)).map((c) => c.field));
	return (structure.foreignKeys ?? [])
		.filter((fk) => fk.columns.length === 1 && fk.referencedColumns.length === 1 && !enums.has(fk.columns[0]!))
		.map((fk) => ({ column: fk.columns[0]!, referencedTable: fk.referencedTable, referencedColumn: fk.referencedColumns[0]! }));
}

/**
 * Opens the referenced table filtered to `value`. A bare referenced name means the linking table's
 * schema first, then any listed object of that text.
 */
export function openLinkedRow(link: ForeignKeyLink, value: unknown, from: { connectionId: string; database: string; schema: string | null; databaseType: string }) {
	const { connectionId, database, schema } = from;
	const target =
		workspaceStore.tables.find((t) => t.name === link.referencedTable && (t.schema ?? null) === schema) ??
		workspaceStore.tables.find((t) => qualifiedTableName(t) === link.referencedTable || t.name === link.referencedTable);
	if (!target) {
		toastStore.error(`Referenced table '${link.referencedTable}' not found in ${database}`);
		return;
	}
	const filter: TableFilter = { id: randomUuid(), column: link.referencedColumn, operator: '=', value: String(value), enabled: true };
	const id = tabsStore.openTableWithType(connectionId, database, target, from.databaseType, [filter]);
	tabsStore.updateTabSettings(id, { singleFilter: null, currentPage: 1 });
	activateTab(id);
}
