/**
 * The ids of a kept page's rows (the rows stay in the core, see kept-rows):
 * by their key, each named once its row has been read (the grid reads the
 * rows in view, an action the rows it touches), or by their position when
 * the rows have no key. A keyed row not read yet stands under its position's
 * name until it is; finding a key looks among the rows named so far. A row
 * whose key gives no name (the page holds the key only in part) keeps its
 * position's name.
 */
import type { KeptRows } from './kept-rows.svelte';
import type { ComputedIds } from './selection';

/** How rows are named by their position, and the position a name stands for (-1: none). */
export interface PositionNames {
	name(index: number): string;
	index(name: string): number;
}

export class KeptRowNames {
	readonly #names = new Map<number, string>();
	readonly #at = new Map<string, number>();

	constructor(
		readonly rows: KeptRows,
		/** A row's key text (null: that row by its position); null names every row by its position. */
		private readonly keyOf: ((row: unknown[]) => string | null) | null,
		private readonly positions: PositionNames
	) {}

	nameAt(index: number): string | undefined {
		if (index < 0 || index >= this.rows.count) return undefined;
		if (!this.keyOf) return this.positions.name(index);
		const known = this.#names.get(index);
		if (known !== undefined) return known;
		// Read again once the row's block has come (a view drawn before names it anew then).
		void this.rows.version;
		const row = this.rows.has(index) ? this.rows.row(index) : undefined;
		if (!row) return this.positions.name(index);
		const name = this.keyOf(row) ?? this.positions.name(index);
		this.#names.set(index, name);
		if (!this.#at.has(name)) this.#at.set(name, index);
		return name;
	}

	/** The name of the row at `index`, given the row itself (read by an action, not in the page). */
	nameFrom(index: number, row: unknown[]): string {
		if (!this.keyOf) return this.positions.name(index);
		const known = this.#names.get(index);
		if (known !== undefined) return known;
		const name = this.keyOf(row) ?? this.positions.name(index);
		this.#names.set(index, name);
		if (!this.#at.has(name)) this.#at.set(name, index);
		return name;
	}

	/** The position of the row named `id`, or -1. */
	find(id: string): number {
		const named = this.keyOf ? this.#at.get(id) : undefined;
		if (named !== undefined) return named;
		const at = this.positions.index(id);
		return at >= 0 && at < this.rows.count && this.nameAt(at) === id ? at : -1;
	}

	/** Whether a key not found may yet name a row: some rows are not named yet. */
	mayHold(id: string): boolean {
		return !!this.keyOf && this.positions.index(id) < 0 && this.#names.size < Math.max(this.rows.count, 1);
	}

	/** The ids of the kept rows, then `after` (rows added in this session). */
	view(after: readonly string[] = []): KeptIdList {
		return new KeptIdList(this, this.rows.count, after);
	}
}

/** What the grid and the view's actions read: the kept rows' ids, then the added rows'. */
export class KeptIdList implements ComputedIds {
	readonly length: number;

	constructor(
		private readonly names: KeptRowNames,
		private readonly kept: number,
		private readonly after: readonly string[]
	) {
		this.length = kept + after.length;
	}

	at(index: number): string | undefined {
		if (index < this.kept) return this.names.nameAt(index);
		return this.after[index - this.kept];
	}

	indexOf(id: string): number {
		const at = this.names.find(id);
		if (at >= 0 && at < this.kept) return at;
		const later = this.after.indexOf(id);
		return later < 0 ? -1 : this.kept + later;
	}

	includes(id: string): boolean {
		return this.indexOf(id) >= 0;
	}

	mayHold(id: string): boolean {
		return !this.after.includes(id) && this.names.mayHold(id);
	}

	followedBy(ids: readonly string[]): KeptIdList {
		return ids.length === 0 ? this : new KeptIdList(this.names, this.kept, [...this.after, ...ids]);
	}
}
