/**
 * The Data view's staged edits: changed cells, added, duplicated and deleted rows, pastes and Set NULL,
 * each held by row id in the pending-edit store until a commit. The loaded rows an action touches are
 * read first (a kept page's from the core, every value whole), so that an action never goes by a row
 * it has not seen, nor by a position.
 */
import { normalizeError } from '$lib/client/errors';
import { readClipboard } from '$lib/client/shell';
import { pendingEditStore } from '$lib/editing/pending-edits.svelte';
import { keyValuesOf, type RowIdentity } from '$lib/editing/row-identity';
import { cellsDoneMessage, type CellRef } from '$lib/grid/column-menu';
import type { GridColumn } from '$lib/grid/grid-model';
import type { KeptRows } from '$lib/grid/kept-rows.svelte';
import { isLargeValue, wholeRows } from '$lib/grid/large-value';
import { pastedCells, pastedMessage, placePaste } from '$lib/grid/paste';
import { shortcutHint } from '$lib/stores/shortcuts.svelte';
import { toastStore } from '$lib/stores/toasts.svelte';

/** What the edits read of the view, at the moment they act. */
export interface EditedPage {
	readonly tabId: string;
	readonly editable: boolean;
	readonly ownsChanges: boolean;
	/** The page's columns, hidden ones included. */
	readonly columns: GridColumn[];
	/** The columns the grid shows, in its order. */
	readonly shownColumns: GridColumn[];
	readonly identity: RowIdentity | null;
	readonly readOnlyColumns: Set<string>;
	/** Every row's id: the loaded rows', then the new rows'. */
	readonly ids: { readonly length: number; at(i: number): string | undefined; indexOf(id: string): number; includes(id: string): boolean };
	readonly loadedCount: number;
	readonly rows: unknown[][];
	readonly kept: KeptRows | null;
	rowAt(index: number): unknown[] | undefined;
	/** A cell's value, pending changes included. */
	valueOf(r: number, c: number): unknown;
	idOfLoaded(index: number, row: unknown[]): string | undefined;
	revealRow(id: string): void;
}

export class TableEdits {
	constructor(private readonly page: EditedPage) {}

	keyOf(index: number, row = this.page.rowAt(index)): Record<string, unknown> {
		const { identity, columns } = this.page;
		return row && identity ? keyValuesOf(row, columns, identity) : {};
	}

	/**
	 * The loaded rows at these positions: of a kept page read from the core first where the
	 * page does not hold them (every value whole), so that an action never goes by a row it
	 * has not seen.
	 */
	async loadedRows(indices: number[]): Promise<Map<number, unknown[]>> {
		const wanted = indices.filter((i) => i >= 0 && i < this.page.loadedCount);
		const kept = this.page.kept;
		if (!kept) return new Map(wanted.map((i) => [i, this.page.rows[i]!]));
		return kept.rowsAt(wanted);
	}

	/** A cell's value, pending changes included, from the row given (a loaded one) or the page. */
	valueFrom(index: number, c: number, row: unknown[] | undefined): unknown {
		const id = row && index < this.page.loadedCount ? this.page.idOfLoaded(index, row) : this.page.ids.at(index);
		const column = this.page.columns[c];
		if (!id || !column) return undefined;
		const change = pendingEditStore.cellChange(id, column.field);
		if (change) return change.newValue;
		return row ? row[c] : this.page.valueOf(index, c);
	}

	/**
	 * `row`: the loaded row, when the action read it (a kept page's row not in view). A row the
	 * page holds with a long value as its start is read whole first, so that the edit goes by the
	 * row's whole key (and keeps the whole value it replaces), never by a start several rows share.
	 */
	editCell(index: number, field: string, value: unknown, row = index < this.page.loadedCount ? this.page.rowAt(index) : undefined) {
		if (!this.page.editable) return;
		const kept = this.page.kept;
		if (row && kept && index < this.page.loadedCount && row.some(isLargeValue)) {
			const from = kept;
			kept.rowsAt([index]).then(
				(read) => {
					const whole = read.get(index);
					if (this.page.kept !== from || !whole) toastStore.warning('The table was loaded again before the edit was made: edit the cell again');
					else this.#stageCellEdit(index, field, value, whole);
				},
				(error) => toastStore.error('The row could not be read, so the edit was not made', normalizeError(error).message)
			);
			return;
		}
		this.#stageCellEdit(index, field, value, row);
	}

	#stageCellEdit(index: number, field: string, value: unknown, row: unknown[] | undefined) {
		const rowId = row && index < this.page.loadedCount ? this.page.idOfLoaded(index, row) : this.page.ids.at(index);
		if (!rowId) return;
		const c = this.page.columns.findIndex((col) => col.field === field);
		const isNew = pendingEditStore.isNewRow(rowId);
		// A loaded row's cell is changed only by its key, never by a row not read.
		if (!isNew && !row) return;
		const old = isNew ? pendingEditStore.newRows[rowId]?.[field] : row?.[c];
		pendingEditStore.updateCell(rowId, isNew ? {} : this.keyOf(index, row), field, old ?? null, value, this.page.tabId);
	}

	addRow() {
		if (!this.page.editable) return;
		const id = `new_${Date.now()}`;
		pendingEditStore.addNewRow(id, {}, this.page.tabId);
		// It is added at the end: in view, where it can be typed into.
		this.page.revealRow(id);
		toastStore.info(`New row added. Press ${shortcutHint('common.save')} to save.`);
	}

	/** Marks rows by id; an id no longer on the page is skipped, never replaced by whatever row sits there now. */
	async deleteRows(ids: string[]) {
		if (!this.page.editable) return;
		const tabId = this.page.tabId;
		const present = ids.filter((id) => this.page.ids.includes(id) && !pendingEditStore.isDeletedRow(id));
		if (present.length === 0) {
			const marked = ids.some((id) => this.page.ids.includes(id) && pendingEditStore.isDeletedRow(id));
			if (marked) toastStore.info(`${ids.length === 1 ? 'This row is' : 'These rows are'} already marked for deletion. Undo brings ${ids.length === 1 ? 'it' : 'them'} back.`);
			else toastStore.warning('Select a row to delete');
			return;
		}
		const at = present.map((id) => this.page.ids.indexOf(id));
		const loaded = await this.loadedRows(at);
		present.forEach((id, k) => {
			if (pendingEditStore.isNewRow(id)) return pendingEditStore.deleteRow(id, {}, tabId);
			const row = loaded.get(at[k]!);
			if (row) pendingEditStore.deleteRow(this.page.idOfLoaded(at[k]!, row) ?? id, this.keyOf(at[k]!, row), tabId);
		});
		toastStore.info(present.length === 1 ? `Row marked for deletion. Press ${shortcutHint('common.save')} to commit.` : `${present.length} rows marked for deletion. Press ${shortcutHint('common.save')} to commit.`);
	}

	async duplicateRows(ids: string[]) {
		if (!this.page.editable) return;
		const indices = ids.map((id) => this.page.ids.indexOf(id)).filter((i) => i >= 0);
		const loaded = await this.loadedRows(indices);
		const stamp = Date.now();
		const { columns, identity, readOnlyColumns } = this.page;
		for (const index of indices) {
			const data: Record<string, unknown> = {};
			columns.forEach((c, i) => {
				if (c.autoIncrement || identity?.columns.includes(c.field) || readOnlyColumns.has(c.field)) return;
				const v = this.valueFrom(index, i, loaded.get(index));
				if (v !== undefined) data[c.field] = v;
			});
			pendingEditStore.addNewRow(`new_${stamp}_${index}`, data, this.page.tabId);
		}
		if (indices.length > 0)
			toastStore.info(indices.length === 1 ? `Row duplicated. Press ${shortcutHint('common.save')} to save.` : `${indices.length} rows duplicated. Press ${shortcutHint('common.save')} to save.`);
	}

	rollback() {
		if (!pendingEditStore.hasChanges || !this.page.ownsChanges) {
			toastStore.info('No changes to rollback');
			return;
		}
		pendingEditStore.rollbackLastChange();
		if (!pendingEditStore.hasChanges) toastStore.info('All changes rolled back');
		else toastStore.info(`Rolled back 1 change (${pendingEditStore.changeCount} remaining)`);
	}

	/** These rows' values of the page's columns `cols`, pending values included and every value whole. */
	async copiedRows(indices: number[], cols: number[]): Promise<unknown[][]> {
		const loaded = await this.loadedRows(indices);
		return wholeRows(indices.map((i) => cols.map((c) => this.valueFrom(i, c, loaded.get(i)))));
	}

	/**
	 * Paste (menu or Mod+V): the clipboard's tab-separated cells as pending edits, laid over the
	 * shown columns from the top-left selected cell (the first column of a row); one value over
	 * several selected cells fills each. Read-only columns, deleted rows and what runs past the
	 * page are left out.
	 */
	async paste(index: number, field: string | null, selected: string[], cells: CellRef[]) {
		if (!this.page.editable) return;
		const clicked = this.page.ids.at(index);
		if (!clicked) return;
		if (!field && selected.length > 1 && selected.includes(clicked)) {
			toastStore.warning('Paste into one row at a time');
			return;
		}
		let text: string;
		try {
			text = await readClipboard();
		} catch (error) {
			toastStore.error('Failed to read the clipboard', normalizeError(error).message);
			return;
		}
		const pasted = pastedCells(text);
		if (pasted.length === 0) return;
		const fieldsShown = this.page.shownColumns.map((c) => c.field);
		const inSelection = field !== null && cells.some((c) => c.rowId === clicked && c.field === field);
		const from = (inSelection ? cells : field ? [{ rowId: clicked, field }] : [])
			.map((c) => ({ row: this.page.ids.indexOf(c.rowId), col: fieldsShown.indexOf(c.field) }))
			.filter((p) => p.row >= 0 && p.col >= 0);
		const start = from.length
			? { row: Math.min(...from.map((p) => p.row)), col: Math.min(...from.map((p) => p.col)) }
			: { row: index, col: 0 };
		const placed = placePaste(pasted, start, { rows: this.page.ids.length, cols: fieldsShown.length }, from);
		const loaded = await this.loadedRows([...new Set(placed.cells.map((cell) => cell.row))]);
		let done = 0;
		let skipped = placed.outside;
		for (const cell of placed.cells) {
			const column = this.page.shownColumns[cell.col];
			const row = loaded.get(cell.row);
			const rowId = row ? this.page.idOfLoaded(cell.row, row) : this.page.ids.at(cell.row);
			if (!column || column.editable === false || !rowId || pendingEditStore.isDeletedRow(rowId)) {
				skipped++;
				continue;
			}
			this.editCell(cell.row, column.field, cell.value, row);
			done++;
		}
		if (done > 0 || skipped > 0) toastStore.info(pastedMessage(done, skipped, shortcutHint('common.save')));
	}

	/** Set NULL / Clear Cells: one pending change per cell, by row id (never by position). */
	async setCells(cells: CellRef[], value: null | '') {
		if (!this.page.editable) return;
		const at = cells.map((cell) => this.page.ids.indexOf(cell.rowId));
		const loaded = await this.loadedRows(at);
		let done = 0;
		cells.forEach((cell, k) => {
			const index = at[k]!;
			if (index < 0) return;
			this.editCell(index, cell.field, value, loaded.get(index));
			done++;
		});
		if (done > 0) toastStore.info(cellsDoneMessage(value === null ? 'null' : 'clear', done, shortcutHint('common.save')));
	}
}
