/**
 * The ids of a page's rows, each made the first time it is asked for. The grid
 * asks only for the rows in view, so a page of a million rows is not named
 * row by row as it streams in; finding a row by its id names the rows in order
 * up to it, once, and remembers where each id stood.
 *
 * The page may grow at its end (a page streaming in): the rows named before
 * keep their ids and the views made before keep their length.
 */
import type { ComputedIds } from './selection';

export class RowNames {
	private rows: readonly unknown[][];
	private readonly names: Array<string | undefined> = [];
	/** Where each id named in order so far first stands. */
	private readonly firstAt = new Map<string, number>();
	/** The rows before this one are all in `firstAt`. */
	private scanned = 0;

	constructor(
		rows: readonly unknown[][],
		private readonly name: (row: unknown[], index: number) => string
	) {
		this.rows = rows;
	}

	/** The same list grown at its end (its first rows are those named before). */
	grow(rows: readonly unknown[][]): void {
		this.rows = rows;
	}

	nameAt(index: number): string | undefined {
		if (!(index >= 0 && index < this.rows.length)) return undefined;
		let id = this.names[index];
		if (id === undefined) this.names[index] = id = this.name(this.rows[index]!, index);
		return id;
	}

	/** The position of the first row named `id` among the first `length` rows, or -1. */
	find(id: string, length: number): number {
		const known = this.firstAt.get(id);
		if (known !== undefined) return known < length ? known : -1;
		const end = Math.min(length, this.rows.length);
		while (this.scanned < end) {
			const index = this.scanned++;
			const name = this.nameAt(index)!;
			if (!this.firstAt.has(name)) this.firstAt.set(name, index);
			if (name === id) return index;
		}
		return -1;
	}

	/** The ids of the first `length` rows (all of them by default), then `after`. */
	view(length: number = this.rows.length, after: readonly string[] = []): RowIdList {
		return new RowIdList(this, Math.max(0, Math.min(length, this.rows.length)), after);
	}
}

/** A list of row ids over `RowNames`: what the grid and the view's actions read. */
export class RowIdList implements ComputedIds {
	readonly length: number;

	constructor(
		private readonly names: RowNames,
		private readonly loaded: number,
		private readonly after: readonly string[]
	) {
		this.length = loaded + after.length;
	}

	at(index: number): string | undefined {
		if (index < this.loaded) return index >= 0 ? this.names.nameAt(index) : undefined;
		return this.after[index - this.loaded];
	}

	indexOf(id: string): number {
		const index = this.names.find(id, this.loaded);
		if (index >= 0) return index;
		const later = this.after.indexOf(id);
		return later < 0 ? -1 : this.loaded + later;
	}

	includes(id: string): boolean {
		return this.indexOf(id) >= 0;
	}

	/** The same ids followed by `ids`. */
	followedBy(ids: readonly string[]): RowIdList {
		return ids.length === 0 ? this : new RowIdList(this.names, this.loaded, [...this.after, ...ids]);
	}

	/** Every id as a list (names every row). */
	toArray(): string[] {
		return Array.from({ length: this.length }, (_, i) => this.at(i)!);
	}
}
