/**
 * The readers of a query tab's kept pages: a page above what the tab takes whole keeps its rows in
 * the core, and the grid reads the rows it shows. One reader per kept page the tab's page cache
 * holds, let go with the page; a page the cache let go of before it was shown is closed too.
 */
import { invokeQuiet } from '$lib/client/invoke';
import type { GridColumn } from '$lib/grid/grid-model';
import type { KeptRows } from '$lib/grid/kept-rows.svelte';
import { keptAnswerOf } from './kept-stream';

export class PageKeeps {
	readonly #readers = new Map<string, KeptRows>();
	/** Every kept page the cache has held. */
	readonly #cached = new Set<string>();

	/** The reader of a kept page, made the first time it is asked for. */
	readerOf(resultId: string, result: Parameters<typeof keptAnswerOf>[0], columns: () => GridColumn[]): KeptRows {
		let rows = this.#readers.get(resultId);
		if (!rows) {
			rows = keptAnswerOf(result, columns())!;
			this.#readers.set(resultId, rows);
		}
		return rows;
	}

	/** The cache holds `held` now: each kept page it no longer holds, but the one shown, is let go. */
	release(held: Set<string>, shown: () => string | undefined) {
		for (const id of held) this.#cached.add(id);
		for (const id of this.#cached) {
			if (held.has(id) || shown() === id) continue;
			this.#cached.delete(id);
			const rows = this.#readers.get(id);
			this.#readers.delete(id);
			if (rows) rows.close();
			else void invokeQuiet('db_results_close', { resultId: id }).catch(() => undefined);
		}
	}

	/** The tab closes: every kept page goes. */
	closeAll() {
		for (const id of this.#cached) if (!this.#readers.has(id)) void invokeQuiet('db_results_close', { resultId: id }).catch(() => undefined);
		for (const rows of this.#readers.values()) rows.close();
		this.#readers.clear();
		this.#cached.clear();
	}
}
