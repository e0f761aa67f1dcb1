/**
 * The rows of an answer the core keeps: the page holds only the blocks of
 * rows the grid has shown lately, read through `db_results_rows` as they are
 * needed, so an answer of millions of rows costs the page what a screenful
 * costs. Cells keep their JSON types, as in a page held whole.
 */
import { invokeQuiet } from '$lib/client/invoke';
import { LargeValue, readWholeCell, type ReadCell } from './large-value';

export const BLOCK_ROWS = 200;
/** Blocks kept; the ones shown longest ago are dropped first. */
export const MAX_BLOCKS = 48;
/** Rows per read when a range is copied (the core answers at most 50,000). */
const RANGE_ROWS = 20_000;

/** A cell the core gave as a preview: its row (from the result's first), column and whole size. */
export interface CutCell {
	row: number;
	column: number;
	bytes: number;
	text: boolean;
}

export interface KeptRowsPage {
	rows: unknown[][];
	offset: number;
	total: number;
	cut?: CutCell[];
}

/** `whole`: every value whole, no previews (a copy of the rows). */
export type ReadRows = (resultId: string, offset: number, count: number, whole?: boolean) => Promise<KeptRowsPage>;

const readFromCore: ReadRows = (resultId, offset, count, whole = false) =>
	invokeQuiet<KeptRowsPage>('db_results_rows', whole ? { resultId, offset, count, previews: false } : { resultId, offset, count });
const closeInCore = (resultId: string) => invokeQuiet<boolean>('db_results_close', { resultId });

export class KeptRows {
	/** Rows the core has and the grid may show; grows while the answer streams. */
	count = $state(0);
	/** Bumped when a block arrives, so that cells drawn empty are drawn again. */
	version = $state(0);
	readonly id: string;
	#blocks = new Map<number, unknown[][]>();
	#loading = new Set<number>();
	/** How many rows the answer had when each block held was asked for. */
	#readAt = new Map<number, number>();
	#closed = false;
	#read: ReadRows;
	#close: (id: string) => Promise<unknown>;
	#shape: (rows: unknown[][]) => unknown[][];
	#shapeValue: (column: number, value: unknown) => unknown;
	#readCell: ReadCell | undefined;

	constructor(
		id: string,
		options: {
			read?: ReadRows;
			close?: (id: string) => Promise<unknown>;
			shape?: (rows: unknown[][]) => unknown[][];
			/** The same for one value of a column: a large value read whole, a preview. */
			shapeValue?: (column: number, value: unknown) => unknown;
			readCell?: ReadCell;
		} = {}
	) {
		this.id = id;
		this.#read = options.read ?? readFromCore;
		this.#close = options.close ?? closeInCore;
		this.#shape = options.shape ?? ((rows) => rows);
		this.#shapeValue = options.shapeValue ?? ((_c, v) => v);
		this.#readCell = options.readCell;
	}

	/** A page's rows as the grid holds them: shaped, their cut cells as large values. */
	#taken(page: KeptRowsPage): unknown[][] {
		const rows = this.#shape(page.rows);
		for (const cut of page.cut ?? []) {
			const row = rows[cut.row - page.offset];
			if (!row) continue;
			const preview = this.#shapeValue(cut.column, row[cut.column]);
			row[cut.column] = new LargeValue(typeof preview === 'string' ? preview : String(preview ?? ''), cut.bytes, cut.text, () =>
				this.readCell(cut.row, cut.column)
			);
		}
		return rows;
	}

	/** One cell read whole from the core (a large value the grid holds as its preview). */
	async readCell(row: number, column: number): Promise<unknown> {
		return this.#shapeValue(column, await readWholeCell(this.id, row, column, this.#readCell));
	}

	/** The first rows, already read (an answer that carried them): no read for them. */
	seed(page: KeptRowsPage) {
		if (page.offset !== 0 || page.rows.length === 0) return;
		this.#blocks.set(0, this.#taken({ ...page, rows: page.rows.slice(0, BLOCK_ROWS) }));
		this.version++;
	}

	get closed(): boolean {
		return this.#closed;
	}

	/** The row, or undefined while its block is read (the read is started). */
	row(r: number): unknown[] | undefined {
		void this.version;
		if (r < 0 || r >= this.count) return undefined;
		const block = Math.floor(r / BLOCK_ROWS);
		const rows = this.#blocks.get(block);
		if (rows) {
			// Most recently used last: a Map keeps insertion order.
			this.#blocks.delete(block);
			this.#blocks.set(block, rows);
			// A block read while the answer was shorter shows the rows it has while the rest is read.
			const row = rows[r - block * BLOCK_ROWS];
			if (!row && (this.#readAt.get(block) ?? 0) < this.count) this.#load(block);
			return row;
		}
		this.#load(block);
		return undefined;
	}

	/** Starts reading the block of row `r` unless it is here (the first rows, before the grid asks). */
	prefetch(r: number) {
		if (r >= 0 && r < this.count && !this.has(r)) this.#load(Math.floor(r / BLOCK_ROWS));
	}

	cell(r: number, c: number): unknown {
		return this.row(r)?.[c];
	}

	/** Whether the row is in the page now (no read needed). */
	has(r: number): boolean {
		const rows = this.#blocks.get(Math.floor(r / BLOCK_ROWS));
		return !!rows && rows.length > r % BLOCK_ROWS;
	}

	#load(block: number) {
		if (this.#closed || this.#loading.has(block)) return;
		this.#loading.add(block);
		const asked = this.count;
		const offset = block * BLOCK_ROWS;
		this.#read(this.id, offset, BLOCK_ROWS)
			.then((page) => {
				if (this.#closed) return;
				const rows = this.#taken(page);
				// A block read while the answer still grew may be short: row() reads it again
				// when a row past its end is asked for.
				this.#blocks.set(block, rows);
				this.#readAt.set(block, asked);
				while (this.#blocks.size > MAX_BLOCKS) {
					const oldest = this.#blocks.keys().next().value!;
					this.#blocks.delete(oldest);
					this.#readAt.delete(oldest);
				}
				this.version++;
			})
			.catch((error) => console.warn('Reading kept rows failed:', error))
			.finally(() => this.#loading.delete(block));
	}

	/** Rows `from`..`to` (exclusive), every value whole, read in parts and not kept: for copying a selection. */
	async range(from: number, to: number): Promise<unknown[][]> {
		const out: unknown[][] = [];
		for (let at = Math.max(0, from); at < Math.min(to, this.count); ) {
			const page = await this.#read(this.id, at, Math.min(RANGE_ROWS, to - at), true);
			if (page.rows.length === 0) break;
			for (const row of this.#shape(page.rows)) out.push(row);
			at += page.rows.length;
		}
		return out;
	}

	/**
	 * The rows at these positions, every value whole: those in the page now,
	 * the rest read from the core in runs (an action on rows not in view).
	 */
	async rowsAt(indexes: readonly number[]): Promise<Map<number, unknown[]>> {
		const out = new Map<number, unknown[]>();
		const missing: number[] = [];
		for (const i of indexes) {
			const row = this.has(i) ? this.row(i) : undefined;
			if (row && !row.some((v) => v instanceof LargeValue)) out.set(i, row);
			else if (i >= 0 && i < this.count) missing.push(i);
		}
		missing.sort((a, b) => a - b);
		for (let k = 0; k < missing.length; ) {
			let end = k;
			while (end + 1 < missing.length && missing[end + 1]! - missing[k]! < RANGE_ROWS && missing[end + 1]! - missing[end]! < BLOCK_ROWS) end++;
			const from = missing[k]!;
			const got = await this.range(from, missing[end]! + 1);
			for (let j = k; j <= end; j++) {
				const row = got[missing[j]! - from];
				if (row) out.set(missing[j]!, row);
			}
			k = end + 1;
		}
		return out;
	}

	/** The answer grew (or ended) with `count` rows readable; a partial last block is read again when its new rows are asked for. */
	grow(count: number) {
		if (count <= this.count) return;
		this.count = count;
	}

	/** Lets go of the rows here and in the core. */
	close() {
		if (this.#closed) return;
		this.#closed = true;
		this.#blocks.clear();
		this.#readAt.clear();
		void this.#close(this.id).catch(() => {
			// already gone (the core let go of it, or is shutting down)
		});
	}

	/** Blocks held in the page now (for tests and the bench). */
	get heldBlocks(): number {
		return this.#blocks.size;
	}
}

/**
 * Row ids of a kept answer: each row's position as text, computed rather
 * than held, so that ten million rows need no ten million strings.
 */
export class PositionIds {
	constructor(readonly length: number) {}
	at(i: number): string | undefined {
		return i >= 0 && i < this.length ? String(i) : undefined;
	}
	indexOf(id: string): number {
		if (!/^(0|[1-9]\d*)$/.test(id)) return -1;
		const i = Number(id);
		return i < this.length ? i : -1;
	}
}
