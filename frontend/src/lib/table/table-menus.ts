/**
 * The Data view's context menus: a cell's or row's (copies, paste, Set NULL, duplicate, delete) and a
 * column header's (copies of the column, sort, filter, hide, distinct values). Copies are of what the
 * grid shows (hidden columns stay out), read from the rows they take (a kept page's from the core)
 * with every value whole.
 */
import { writeClipboard } from '$lib/client/shell';
import { pendingEditStore } from '$lib/editing/pending-edits.svelte';
import { clearCellsLabel, copyColumn, editableCells, headerMenuItems, setNullLabel, type CellRef } from '$lib/grid/column-menu';
import { copyRows, copyText, type GridColumn } from '$lib/grid/grid-model';
import { noteCellCopy, noteTableCopy } from '$lib/grid/paste';
import { selectionText } from '$lib/grid/selection';
import { contextMenuStore } from '$lib/stores/context-menu.svelte';
import { detailPanelStore } from '$lib/stores/detail-panel.svelte';
import { layoutStore } from '$lib/stores/layout.svelte';
import { shortcutStore } from '$lib/stores/shortcuts.svelte';
import type { TableEdits } from './table-edits';

/** What the menus read of the view when they open and act. */
export interface MenuPage {
	readonly ids: { readonly length: number; at(i: number): string | undefined; indexOf(id: string): number };
	/** The page's columns, hidden ones included. */
	readonly columns: GridColumn[];
	/** The page's columns as the grid flags them (read-only ones not editable). */
	readonly gridColumns: GridColumn[];
	/** The page's column of each column the grid shows. */
	readonly shownIndexes: number[];
	readonly editable: boolean;
	readonly edits: TableEdits;
	readonly sort: { column: string | null; direction: 'asc' | 'desc' };
	setSort(field: string, direction: 'asc' | 'desc' | null): void;
	filterWithColumn(field: string): void;
	hideColumn(field: string): void;
	openDistinct(field: string): void;
}

const isDeleted = (id: string) => pendingEditStore.isDeletedRow(id);

function openDetail(field: string) {
	if (!layoutStore.showDetailPanel) layoutStore.toggleDetailPanel();
	detailPanelStore.openField(field);
}

export function openCellMenu(page: MenuPage, index: number, field: string | null, event: MouseEvent, selected: string[], cells: CellRef[] = []) {
	const { columns, shownIndexes, editable, edits } = page;
	const clicked = page.ids.at(index);
	// The menu acts on the selection when the click was inside it, else on the clicked row.
	const targets = clicked && selected.includes(clicked) ? selected : clicked ? [clicked] : [];
	const n = targets.length;
	// Copies are of what the grid shows: hidden columns stay out.
	const shown = shownIndexes.map((i) => columns[i]!);
	const col = field ? columns.findIndex((c) => c.field === field) : -1;
	const targetCells = field ? editableCells(cells.length ? cells : [{ rowId: clicked ?? '', field }], page.gridColumns, isDeleted) : [];
	const cellCount = targetCells.length;
	const items = [
		{ id: 'copy', label: field ? (cells.length > 1 ? `Copy (${cells.length} cells)` : 'Copy') : n > 1 ? `Copy ${n} Rows` : 'Copy Row', keys: 'Mod+C' },
		...(field ? [{ id: 'see-detail', label: 'See detail', keys: shortcutStore.get('data-grid.view-cell-detail')?.keys }] : []),
		{ id: 'copy-as', label: 'Copy as...', submenu: [{ id: 'tsv', label: 'TSV' }, { id: 'json', label: 'JSON' }, { id: 'markdown', label: 'Markdown' }] },
		...(editable
			? [
					{ id: 's1', label: '', separator: true },
					// Pasting goes into cells, or into one row from its first shown column.
					{ id: 'paste', label: 'Paste', keys: 'Mod+V', disabled: !field && n > 1 },
					...(field ? [{ id: 'set-null', label: setNullLabel(cellCount), disabled: cellCount === 0 }] : []),
					...(field && cellCount > 1 ? [{ id: 'clear-cells', label: clearCellsLabel(cellCount) }] : []),
					{ id: 'duplicate', label: n > 1 ? `Duplicate ${n} Rows` : 'Duplicate Row' },
					{ id: 'delete', label: n > 1 ? `Delete ${n} Rows` : 'Delete Row', keys: shortcutStore.get('common.delete')?.keys, variant: 'destructive' as const }
				]
			: [])
	];
	contextMenuStore.open({
		x: event.clientX,
		y: event.clientY,
		items,
		onAction: (id) => void act(id)
	});
	// Copies read the rows they take (a kept page's from the core) and every value whole.
	async function act(id: string) {
		const picked = () => edits.copiedRows(targets.map((t) => page.ids.indexOf(t)).filter((i) => i >= 0), page.shownIndexes);
		const cell = async () => (await edits.copiedRows([index], [col]))[0]![0];
		if (id === 'see-detail' && field) openDetail(field);
		else if (id === 'copy' && field && cells.length > 1) {
			const byRow = new Map<string, Set<string>>();
			for (const cell of cells) byRow.set(cell.rowId, (byRow.get(cell.rowId) ?? new Set()).add(cell.field));
			const range = { rows: new Set<string>(), cells: byRow, anchor: null, active: null };
			const at = [...byRow.keys()].map((rowId) => page.ids.indexOf(rowId)).filter((i) => i >= 0);
			const got = await edits.copiedRows(at, page.shownIndexes);
			const byIndex = new Map(at.map((i, k) => [i, got[k]!]));
			const text = selectionText(range, page.ids, shown, (r, c) => byIndex.get(r)?.[c], copyText);
			noteTableCopy(text);
			void writeClipboard(text);
		} else if (id === 'copy' && field && col >= 0) {
			const value = await cell();
			const text = copyText(value);
			noteCellCopy(text, value);
			void writeClipboard(text);
		} else if (id === 'copy' || id === 'tsv') {
			const text = field && col >= 0 && id === 'tsv' ? copyRows([page.columns[col]!], [[await cell()]], 'tsv') : copyRows(shown, await picked(), 'tsv');
			noteTableCopy(text);
			void writeClipboard(text);
		} else if (id === 'paste') void edits.paste(index, field, targets, cells);
		else if (id === 'json' || id === 'markdown')
			void writeClipboard(field && col >= 0 ? copyRows([page.columns[col]!], [[await cell()]], id) : copyRows(shown, await picked(), id));
		else if (id === 'set-null' || id === 'clear-cells') void edits.setCells(targetCells, id === 'set-null' ? null : '');
		else if (id === 'duplicate') void edits.duplicateRows(targets);
		else if (id === 'delete') void edits.deleteRows(targets);
	}
}

export function openHeaderMenu(page: MenuPage, field: string, event: MouseEvent) {
	const c = page.columns.findIndex((col) => col.field === field);
	if (c < 0) return;
	const column = page.columns[c]!;
	contextMenuStore.open({
		x: event.clientX,
		y: event.clientY,
		items: headerMenuItems(field, page.sort, { copy: true, sort: true, filter: true, hide: true, distinct: true }),
		onAction: (id) => {
			// Every row's value, a kept page's read from the core.
			const values = async () => (await page.edits.copiedRows(Array.from({ length: page.ids.length }, (_, r) => r), [c])).map((row) => row[0]);
			if (id === 'copy-name') void writeClipboard(column.field);
			else if (id === 'copy-values') void values().then((all) => writeClipboard(copyColumn(column, all, 'value')));
			else if (id === 'copy-tsv' || id === 'copy-json' || id === 'copy-markdown')
				void values().then((all) => writeClipboard(copyColumn(column, all, id.slice(5) as 'tsv' | 'json' | 'markdown')));
			else if (id === 'sort-asc') page.setSort(field, 'asc');
			else if (id === 'sort-desc') page.setSort(field, 'desc');
			else if (id === 'sort-none') page.setSort(field, null);
			else if (id === 'filter') page.filterWithColumn(field);
			else if (id === 'hide') page.hideColumn(field);
			else if (id === 'distinct') page.openDistinct(field);
		}
	});
}
