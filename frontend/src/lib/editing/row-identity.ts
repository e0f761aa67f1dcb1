/**
 * Which columns pick out exactly one row of a table: its primary key, or else
 * a unique index over columns that cannot be NULL. A table without either is
 * not edited at all, since no statement could be sure to touch one row.
 */
import type { GridColumn } from '$lib/grid/grid-model';
import type { KeyValues } from '$lib/engines/types';

export interface RowIdentity {
	columns: string[];
	source: 'primary key' | 'unique index' | 'rowid';
}

export interface StructureColumnLike {
	name: string;
	nullable?: boolean;
	isPrimaryKey?: boolean;
	isUnique?: boolean;
	autoIncrement?: boolean;
	isIdentity?: boolean;
	identityGeneration?: string | null;
	isGenerated?: boolean;
	dataType?: string;
}

export interface StructureIndexLike {
	name?: string;
	columns: string[];
	isUnique?: boolean;
	isPrimary?: boolean;
	condition?: string | null;
}

export interface RelationalStructureLike {
	columns?: StructureColumnLike[];
	indexes?: StructureIndexLike[];
	/** A table without a key whose rows the rowid names (SQLite), under this name. */
	rowIdColumn?: string | null;
}

export function identityFromStructure(
	structure: RelationalStructureLike | null | undefined,
	resultColumns: GridColumn[] = []
): RowIdentity | null {
	const shown = new Set(resultColumns.map((c) => c.field));
	// Key columns must be in the page, or their values cannot be taken from it.
	const usable = (cols: string[]) => cols.length > 0 && (shown.size === 0 || cols.every((c) => shown.has(c)));
	if (structure) {
		const columns = structure.columns ?? [];
		const indexes = structure.indexes ?? [];
		const primaryIndex = indexes.find((i) => i.isPrimary);
		const primary = primaryIndex?.columns ?? columns.filter((c) => c.isPrimaryKey).map((c) => c.name);
		if (usable(primary)) return { columns: [...primary], source: 'primary key' };
		const notNull = (name: string) => columns.find((c) => c.name === name)?.nullable === false;
		for (const index of indexes) {
			if (!index.isUnique || index.condition) continue;
			if (index.columns.every(notNull) && usable(index.columns)) return { columns: [...index.columns], source: 'unique index' };
		}
		const uniqueColumn = columns.find((c) => c.isUnique && c.nullable === false && usable([c.name]));
		if (uniqueColumn) return { columns: [uniqueColumn.name], source: 'unique index' };
		// Not usable() here: the page is loaded again with the rowid when it lacks it.
		if (structure.rowIdColumn) return { columns: [structure.rowIdColumn], source: 'rowid' };
		return null;
	}
	// Without the structure, the page's own key flags (the back end marks primary-key columns).
	const fromResult = resultColumns.filter((c) => c.primaryKey).map((c) => c.field);
	return fromResult.length > 0 ? { columns: fromResult, source: 'primary key' } : null;
}

/** Columns the server fills itself (generated, identity ALWAYS) and the rowid: shown, never written. */
export function readOnlyColumnsOf(structure: RelationalStructureLike | null | undefined, identity: RowIdentity | null): Set<string> {
	const out = new Set<string>();
	for (const c of structure?.columns ?? []) {
		if (c.isGenerated || (c.isIdentity && c.identityGeneration?.toUpperCase() === 'ALWAYS')) out.add(c.name);
	}
	if (identity?.source === 'rowid') for (const name of identity.columns) out.add(name);
	return out;
}

export function keyValuesOf(row: unknown[], columns: GridColumn[], identity: RowIdentity): KeyValues {
	const out: KeyValues = {};
	for (const name of identity.columns) {
		const index = columns.findIndex((c) => c.field === name);
		out[name] = index < 0 ? undefined : (row[index] ?? null);
	}
	return out;
}

/** The grid's id of a loaded row: its key values as text, so that it names the same row on any page. */
export function rowKeyOf(key: KeyValues): string {
	return `k:${JSON.stringify(Object.entries(key))}`;
}

const INDEX_NAME = /^(0|[1-9]\d*)$/;

/**
 * `rowKeyOf(keyValuesOf(row, columns, identity))` for the many rows of one page: the key
 * columns are found once instead of for every row, and the text is written directly
 * (a page of a million rows is named in a fraction of the time). Names an object would
 * not keep in their order (one given twice, one that reads as an index) take the way
 * through the object.
 */
export function rowKeyNamer(columns: GridColumn[], identity: RowIdentity): (row: unknown[]) => string {
	const names = identity.columns;
	if (new Set(names).size !== names.length || names.some((name) => INDEX_NAME.test(name)))
		return (row) => rowKeyOf(keyValuesOf(row, columns, identity));
	const indexes = names.map((name) => columns.findIndex((c) => c.field === name));
	const heads = names.map((name, j) => `${j ? ',' : ''}[${JSON.stringify(name)},`);
	return (row) => {
		let text = 'k:[';
		for (let j = 0; j < indexes.length; j++) {
			const index = indexes[j]!;
			const json = index < 0 ? undefined : JSON.stringify(row[index] ?? null);
			text += `${heads[j]}${json === undefined ? 'null' : json}]`;
		}
		return `${text}]`;
	};
}

export const NO_KEY_MESSAGE = 'This table has no primary key or unique index over non-null columns; its rows cannot be edited here.';

export interface ReadOnlyState {
	/** The engine edits rows in the grid at all. */
	rowEditing: boolean;
	/** A page of the table has been read, with columns. */
	shown: boolean;
	readOnlyConnection: boolean;
	/** 'view', 'materialized_view', 'table', … as the object list names it. */
	objectType?: string | null;
	identity: RowIdentity | null;
	/** The table's structure has been read (or could not be): `identity` is final. */
	identityKnown: boolean;
	/** No other tab holds edits. */
	canEdit: boolean;
}

/**
 * Why the rows of a table view cannot be edited, shown above the grid; null when they
 * can, or when there is nothing to say yet. Until the structure is read a table's key
 * is not known: saying it has none would be wrong, and the notice, shown and taken
 * away again a moment later, would move the grid under the pointer.
 */
export function readOnlyReasonOf(state: ReadOnlyState): string | null {
	if (!state.rowEditing || !state.shown || state.readOnlyConnection) return null;
	if (state.objectType === 'materialized_view') return 'This is a materialized view: its rows cannot be edited here.';
	if (state.objectType === 'view') return 'This is a view: its rows cannot be edited here.';
	if (!state.identity) return state.identityKnown ? NO_KEY_MESSAGE : null;
	if (!state.canEdit) return 'Another tab holds unsaved edits; commit or discard them there first.';
	return null;
}
