/**
 * Edits staged in the front end until the user commits them. One store for
 * the whole front end, owned by one tab at a time. A loaded row is named by
 * its key values taken when the edit was made (never by its position on the
 * page), so paging, sorting, filtering or a refresh cannot move an edit onto
 * another row.
 */
import type { KeyValues } from '$lib/engines/types';
import { editorText } from '$lib/grid/grid-model';

export interface CellChange {
	rowId: string;
	/** Key values of the row when the change was made; empty for new rows. */
	key: KeyValues;
	columnField: string;
	oldValue: unknown;
	newValue: unknown;
}

export interface DeletedRow {
	rowId: string;
	key: KeyValues;
}

export interface HistoryEntry {
	type: 'cell' | 'newRow' | 'deleteRow';
	rowId: string;
	columnField?: string;
	timestamp: number;
}

export interface EditingCell {
	rowId: string;
	columnField: string;
	originalValue: unknown;
	widget: 'auto' | 'text' | 'enum';
	key: KeyValues;
}

export interface PendingChanges {
	cellChanges: CellChange[];
	newRows: Array<{ id: string; data: Record<string, unknown> }>;
	deletedRows: DeletedRow[];
}

const cellId = (rowId: string, field: string) => `${rowId}\u0000${field}`;

function canonical(value: unknown): string | null {
	if (value !== null && typeof value === 'object') return JSON.stringify(sortKeys(value));
	if (typeof value === 'string') {
		const t = value.trim();
		if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
			try {
				return JSON.stringify(sortKeys(JSON.parse(t)));
			} catch {
				return null;
			}
		}
	}
	return null;
}

function sortKeys(value: unknown): unknown {
	if (Array.isArray(value)) return value.map(sortKeys);
	if (value && typeof value === 'object')
		return Object.fromEntries(
			Object.keys(value)
				.sort()
				.map((k) => [k, sortKeys((value as Record<string, unknown>)[k])])
		);
	return value;
}

/** Whether a new value is no change at all (the cell is back to what it held). */
export function sameValue(a: unknown, b: unknown): boolean {
	if (a === b) return true;
	if (a === null || a === undefined || b === null || b === undefined) return (a ?? null) === (b ?? null);
	const ca = canonical(a);
	const cb = canonical(b);
	if (ca !== null && cb !== null) return ca === cb;
	const ta = typeof a === 'object' ? JSON.stringify(a) : String(a);
	const tb = typeof b === 'object' ? JSON.stringify(b) : String(b);
	if (ta === tb) return true;
	if ((typeof a !== 'string' || typeof b !== 'string') && ta.trim() !== '' && tb.trim() !== '')
		return Number(ta) === Number(tb) && Number.isFinite(Number(ta));
	return false;
}

export class PendingEditStore {
	cellChanges = $state<Record<string, CellChange>>({});
	newRows = $state<Record<string, Record<string, unknown>>>({});
	deletedRows = $state<Record<string, DeletedRow>>({});
	changeHistory = $state<HistoryEntry[]>([]);
	editingCell = $state<EditingCell | null>(null);
	editingValue = $state('');
	changesOwnerTabId = $state<string | null>(null);

	hasChanges = $derived(
		Object.keys(this.cellChanges).length > 0 ||
			Object.keys(this.newRows).length > 0 ||
			Object.keys(this.deletedRows).length > 0
	);

	/** Statements a commit runs: edits of a new row go into its one INSERT and are not counted apart. */
	get changeCount(): number {
		const loadedCellChanges = Object.values(this.cellChanges).filter((c) => !(c.rowId in this.newRows)).length;
		return loadedCellChanges + Object.keys(this.newRows).length + Object.keys(this.deletedRows).length;
	}

	/** May this tab edit now? Only the owner, or anyone while nothing is pending. */
	canEdit(tabId: string): boolean {
		return this.changesOwnerTabId === null || this.changesOwnerTabId === tabId;
	}

	#claim(tabId: string | undefined): void {
		if (tabId && this.changesOwnerTabId === null) this.changesOwnerTabId = tabId;
	}

	#settleOwner(): void {
		if (!this.hasChanges) this.changesOwnerTabId = null;
	}

	#dropHistory(match: (h: HistoryEntry) => boolean): void {
		this.changeHistory = this.changeHistory.filter((h) => !match(h));
	}

	startEdit(rowId: string, field: string, originalValue: unknown, widget: EditingCell['widget'] = 'auto', key: KeyValues = {}): void {
		this.editingCell = { rowId, columnField: field, originalValue, widget, key };
		this.editingValue = editorText(originalValue);
	}

	setEditingValue(text: string): void {
		this.editingValue = text;
	}

	stopEdit(commit: boolean, tabId?: string): void {
		const cell = this.editingCell;
		this.editingCell = null;
		if (!cell || !commit) return;
		if (this.editingValue === editorText(cell.originalValue)) return;
		this.updateCell(cell.rowId, cell.key, cell.columnField, cell.originalValue, this.editingValue, tabId);
	}

	cancelEdit(): void {
		this.editingCell = null;
	}

	updateCell(rowId: string, key: KeyValues, field: string, oldValue: unknown, newValue: unknown, tabId?: string): void {
		const id = cellId(rowId, field);
		const existing = this.cellChanges[id];
		const original = existing ? existing.oldValue : oldValue;
		if (rowId in this.newRows) this.newRows = { ...this.newRows, [rowId]: { ...this.newRows[rowId], [field]: newValue } };
		if (sameValue(original, newValue)) {
			if (existing) {
				const next = { ...this.cellChanges };
				delete next[id];
				this.cellChanges = next;
				this.#dropHistory((h) => h.type === 'cell' && h.rowId === rowId && h.columnField === field);
			}
			this.#settleOwner();
			return;
		}
		this.#claim(tabId);
		this.cellChanges = {
			...this.cellChanges,
			[id]: { rowId, key: existing?.key ?? key, columnField: field, oldValue: original, newValue }
		};
		if (!existing) this.changeHistory = [...this.changeHistory, { type: 'cell', rowId, columnField: field, timestamp: Date.now() }];
	}

	addNewRow(id: string, data: Record<string, unknown>, tabId?: string): void {
		this.#claim(tabId);
		this.newRows = { ...this.newRows, [id]: { ...data } };
		this.changeHistory = [...this.changeHistory, { type: 'newRow', rowId: id, timestamp: Date.now() }];
	}

	deleteRow(rowId: string, key: KeyValues, tabId?: string): void {
		if (rowId in this.newRows) {
			this.rollbackNewRow(rowId);
			return;
		}
		this.#claim(tabId);
		this.cellChanges = Object.fromEntries(Object.entries(this.cellChanges).filter(([, c]) => c.rowId !== rowId));
		this.#dropHistory((h) => h.type === 'cell' && h.rowId === rowId);
		this.deletedRows = { ...this.deletedRows, [rowId]: { rowId, key } };
		this.changeHistory = [...this.changeHistory, { type: 'deleteRow', rowId, timestamp: Date.now() }];
	}

	restoreRow(rowId: string): void {
		if (!(rowId in this.deletedRows)) return;
		const next = { ...this.deletedRows };
		delete next[rowId];
		this.deletedRows = next;
		this.#dropHistory((h) => h.type === 'deleteRow' && h.rowId === rowId);
		this.#settleOwner();
	}

	rollbackCellChange(rowId: string, field: string): void {
		const id = cellId(rowId, field);
		if (!(id in this.cellChanges)) return;
		const change = this.cellChanges[id]!;
		const next = { ...this.cellChanges };
		delete next[id];
		this.cellChanges = next;
		if (rowId in this.newRows) this.newRows = { ...this.newRows, [rowId]: { ...this.newRows[rowId], [field]: change.oldValue } };
		this.#dropHistory((h) => h.type === 'cell' && h.rowId === rowId && h.columnField === field);
		this.#settleOwner();
	}

	rollbackNewRow(id: string): void {
		if (!(id in this.newRows)) return;
		const next = { ...this.newRows };
		delete next[id];
		this.newRows = next;
		this.cellChanges = Object.fromEntries(Object.entries(this.cellChanges).filter(([, c]) => c.rowId !== id));
		this.#dropHistory((h) => h.rowId === id);
		this.#settleOwner();
	}

	/** Undoes the newest change; false when there was none. */
	rollbackLastChange(): boolean {
		const last = this.changeHistory[this.changeHistory.length - 1];
		if (!last) return false;
		if (last.type === 'cell' && last.columnField !== undefined) this.rollbackCellChange(last.rowId, last.columnField);
		else if (last.type === 'newRow') this.rollbackNewRow(last.rowId);
		else this.restoreRow(last.rowId);
		return true;
	}

	// A grid asks these for every cell and row it draws. While a kind of change has none,
	// the answer depends on that alone: a look-up in the state would make each key asked for
	// a signal of its own, kept as long as the store, for every cell ever drawn.
	#anyCellChange = $derived(Object.keys(this.cellChanges).length > 0);
	#anyNewRow = $derived(Object.keys(this.newRows).length > 0);
	#anyDeletedRow = $derived(Object.keys(this.deletedRows).length > 0);

	hasCellChange(rowId: string, field: string): boolean {
		return this.#anyCellChange && cellId(rowId, field) in this.cellChanges;
	}
	cellChange(rowId: string, field: string): CellChange | undefined {
		return this.#anyCellChange ? this.cellChanges[cellId(rowId, field)] : undefined;
	}
	isNewRow(rowId: string): boolean {
		return this.#anyNewRow && rowId in this.newRows;
	}
	isDeletedRow(rowId: string): boolean {
		return this.#anyDeletedRow && rowId in this.deletedRows;
	}

	getChanges(): PendingChanges {
		return {
			cellChanges: Object.values(this.cellChanges),
			newRows: Object.entries(this.newRows).map(([id, data]) => ({ id, data })),
			deletedRows: Object.values(this.deletedRows)
		};
	}

	/** Forgets one applied change: the cell changes of a row, a deleted row or a new row. */
	dropApplied(what: { kind: 'update' | 'delete' | 'insert'; rowId: string }): void {
		if (what.kind === 'update') {
			this.cellChanges = Object.fromEntries(Object.entries(this.cellChanges).filter(([, c]) => c.rowId !== what.rowId));
			this.#dropHistory((h) => h.type === 'cell' && h.rowId === what.rowId);
		} else if (what.kind === 'delete') {
			const next = { ...this.deletedRows };
			delete next[what.rowId];
			this.deletedRows = next;
			this.#dropHistory((h) => h.type === 'deleteRow' && h.rowId === what.rowId);
		} else this.rollbackNewRow(what.rowId);
		this.#settleOwner();
	}

	/** Drops the changes of an owner tab that has been closed. */
	reconcileOwner(openTabIds: string[]): void {
		if (this.changesOwnerTabId !== null && !openTabIds.includes(this.changesOwnerTabId)) this.clearChanges();
	}

	clearChanges(): void {
		this.cellChanges = {};
		this.newRows = {};
		this.deletedRows = {};
		this.changeHistory = [];
		this.editingCell = null;
		this.editingValue = '';
		this.changesOwnerTabId = null;
	}
}

export const pendingEditStore = new PendingEditStore();
