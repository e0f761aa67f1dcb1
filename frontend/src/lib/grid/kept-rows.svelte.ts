/**
 * The rows of an answer the core keeps: the page holds only the blocks of
 * rows the grid has shown lately, read through `db_results_rows` as they are
 * needed, so an answer of millions of rows costs the page what a screenful
 * costs. Cells keep their JSON types, as in a page held whole.
 */
import { invokeQuiet } from '$lib/client/invoke';

export const BLOCK_ROWS = 200;
/** Blocks kept; the ones shown longest ago are dropped first. */
export const MAX_BLOCKS = 48;
/** Rows per read when a range is copied (the core answers at most 50,000). */
const RANGE_ROWS = 20_000;

export interface KeptRowsPage {
	rows: unknown[][];
	offset: number;
	total: number;
}

export type ReadRows = (resultId: string, offset: number, count: number) => Promise<KeptRowsPage>;

const readFromCore: ReadRows = (resultId, offset, count) => invokeQuiet<KeptRowsPage>('db_results_rows', { resultId, offset, count });
const closeInCore = (resultId: string) => invokeQuiet<boolean>('db_results_close', { resultId });

export class KeptRows {
	/** Rows the core has and the grid may show; grows while the answer streams. */
	count = $state(0);
	/** Bumped when a block arrives, so that cells drawn empty are drawn again. */
	version = $state(0);
	readonly id: string;
	#blocks = new Map<number, unknown[][]>();
	#loading = new Set<number>();
	#closed = false;
	#read: ReadRows;
	#close: (id: string) => Promise<unknown>;
	#shape: (rows: unknown[][]) => unknown[][];

	constructor(
		id: string,
		options: { read?: ReadRows; close?: (id: string) => Promise<unknown>; shape?: (rows: unknown[][]) => unknown[][] } = {}
	) {
		this.id = id;
		this.#read = options.read ?? readFromCore;
		this.#close = options.close ?? closeInCore;
		this.#shape = options.shape ?? ((rows) => rows);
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
			return rows[r - block * BLOCK_ROWS];
		}
		this.#load(block);
		return undefined;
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
		const offset = block * BLOCK_ROWS;
		this.#read(this.id, offset, BLOCK_ROWS)
			.then((page) => {
				if (this.#closed) return;
				const rows = this.#shape(page.rows);
				// A block read while the answer still grew may be short: grow() drops it.
				this.#blocks.set(block, rows);
				while (this.#blocks.size > MAX_BLOCKS) this.#blocks.delete(this.#blocks.keys().next().value!);
				this.version++;
			})
			.catch((error) => console.warn('Reading kept rows failed:', error))
			.finally(() => this.#loading.delete(block));
	}

	/** Rows `from`..`to` (exclusive), read in parts and not kept: for copying a selection. */
	async range(from: number, to: number): Promise<unknown[][]> {
		const out: unknown[][] = [];
		for (let at = Math.max(0, from); at < Math.min(to, this.count); ) {
			const page = await this.#read(this.id, at, Math.min(RANGE_ROWS, to - at));
			if (page.rows.length === 0) break;
			for (const row of this.#shape(page.rows)) out.push(row);
			at += page.rows.length;
		}
		return out;
	}

	/** The answer grew (or ended) with `count` rows readable; a partial last block is read again. */
	grow(count: number) {
		if (count <= this.count) return;
		for (const [block, rows] of this.#blocks) if (rows.length < BLOCK_ROWS) this.#blocks.delete(block);
		this.count = count;
	}

	/** Lets go of the rows here and in the core. */
	close() {
		if (this.#closed) return;
		this.#closed = true;
		this.#blocks.clear();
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
