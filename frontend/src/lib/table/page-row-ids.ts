/**
 * The names of a table page's rows, as the Data view hands them to the grid: by their key values, or
 * by the load's mark and their position where the table has no key (such rows are not editable).
 * A row is named when first asked for (the grid asks for the rows in view, an action for the rows it
 * touches): a page of a million rows is not named row by row. A page streaming in grows at its end:
 * the names made before are kept under a fresh view each frame.
 */
import { rowKeyNamer, type RowIdentity } from '$lib/editing/row-identity';
import type { GridColumn } from '$lib/grid/grid-model';
import { KeptRowNames, type KeptIdList } from '$lib/grid/kept-names';
import { isLargeValue } from '$lib/grid/large-value';
import type { KeptRows } from '$lib/grid/kept-rows.svelte';
import { RowNames, type RowIdList } from '$lib/grid/row-names';

/** The page as it is named; `columns` is read only where a key names the rows. */
export interface NamedPage {
	rows: unknown[][];
	kept: KeptRows | null;
	identity: RowIdentity | null;
	columns: () => GridColumn[];
	loadMark: number;
	offset: number;
}

export class PageRowIds {
	#namedBefore: { rows: unknown[][]; names: RowNames; how: string } | null = null;
	#keptNamed: { rows: KeptRows; names: KeptRowNames; how: string } | null = null;

	/** The ids of the page's rows (read inside a derived: what it reads, it follows). */
	ids(page: NamedPage): RowIdList | KeptIdList {
		const { rows: list, kept, identity, loadMark: mark, offset: from } = page;
		const how = JSON.stringify([identity, identity ? page.columns().map((c) => c.field) : null, mark, from]);
		if (kept) {
			void kept.count;
			if (this.#keptNamed?.rows !== kept || this.#keptNamed.how !== how) {
				const keyOf = identity ? rowKeyNamer(page.columns(), identity) : null;
				const positions = {
					name: (i: number) => `pos:${mark}:${from + i}`,
					index: (id: string) => {
						const m = /^pos:(\d+):(\d+)$/.exec(id);
						return m && Number(m[1]) === mark ? Number(m[2]) - from : -1;
					}
				};
				// A key the page holds only as its start (a long value) names no row: keys alike in
				// their start would share a name. Such a row goes by its position in this load.
				const keyIndexes = identity ? identity.columns.map((name) => page.columns().findIndex((c) => c.field === name)) : [];
				const named = keyOf ? (row: unknown[]) => (keyIndexes.some((i) => isLargeValue(row[i])) ? null : keyOf(row)) : null;
				this.#keptNamed = { rows: kept, how, names: new KeptRowNames(kept, named, positions) };
			}
			return this.#keptNamed.names.view();
		}
		const before = this.#namedBefore;
		const grown =
			before !== null &&
			before.how === how &&
			before.rows.length <= list.length &&
			(before.rows.length === 0 || (before.rows[0] === list[0] && before.rows[before.rows.length - 1] === list[before.rows.length - 1]));
		let names: RowNames;
		if (grown) {
			names = before.names;
			names.grow(list);
		} else {
			const keyOf = identity ? rowKeyNamer(page.columns(), identity) : null;
			names = new RowNames(list, keyOf ? (row) => keyOf(row) : (_row, i) => `pos:${mark}:${from + i}`);
		}
		this.#namedBefore = { rows: list, names, how };
		return names.view(list.length);
	}

	/** The id of a loaded row given the row: a kept row read by an action is named by its key then. */
	loadedName(kept: KeptRows | null, index: number, row: unknown[], ids: { at(i: number): string | undefined }): string | undefined {
		if (kept && this.#keptNamed?.rows === kept) return this.#keptNamed.names.nameFrom(index, row);
		return ids.at(index);
	}
}
