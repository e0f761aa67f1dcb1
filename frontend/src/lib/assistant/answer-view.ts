/**
 * What an answer shows, drawn so that an answer streaming in costs about its
 * last block per frame: the HTML of every Markdown block and segment is kept
 * by its text (a bounded cache shared by every answer), so a block whose text
 * did not change is never rendered again, and the stored answer that replaces
 * a streamed one reuses what the stream already drew.
 */
import { markdownBlocks, renderMarkdownBlock, type MarkdownBlock } from '$lib/detail/render';
import { splitAnswer } from './chat';

export type AnswerPart =
	| { kind: 'markdown'; blocks: string[] }
	| { kind: 'code'; language: string; code: string };

/** A map that forgets its least recently used entries past a count or a total size. */
export class BoundedCache<V> {
	readonly #entries = new Map<string, { value: V; size: number }>();
	#size = 0;

	constructor(
		private readonly maxEntries: number,
		private readonly maxSize: number,
		private readonly sizeOf: (key: string, value: V) => number
	) {}

	get(key: string): V | undefined {
		const entry = this.#entries.get(key);
		if (!entry) return undefined;
		this.#entries.delete(key);
		this.#entries.set(key, entry);
		return entry.value;
	}

	set(key: string, value: V): void {
		const size = this.sizeOf(key, value);
		const old = this.#entries.get(key);
		if (old) {
			this.#entries.delete(key);
			this.#size -= old.size;
		}
		if (size > this.maxSize) return;
		this.#entries.set(key, { value, size });
		this.#size += size;
		for (const [k, e] of this.#entries) {
			if (this.#entries.size <= this.maxEntries && this.#size <= this.maxSize) break;
			this.#entries.delete(k);
			this.#size -= e.size;
		}
	}

	get length(): number {
		return this.#entries.size;
	}
}

export interface AnswerViewLimits {
	blocks: number;
	segments: number;
	/** Characters of keys and HTML together, per cache. */
	size: number;
}

const LIMITS: AnswerViewLimits = { blocks: 2000, segments: 200, size: 4_000_000 };

export class AnswerView {
	readonly #blocks: BoundedCache<string>;
	readonly #segments: BoundedCache<string[]>;

	constructor(
		private readonly render: (block: MarkdownBlock) => string = renderMarkdownBlock,
		limits: AnswerViewLimits = LIMITS
	) {
		this.#blocks = new BoundedCache(limits.blocks, limits.size, (k, v) => k.length + v.length);
		this.#segments = new BoundedCache(limits.segments, limits.size, (k, v) => v.reduce((n, h) => n + h.length, k.length));
	}

	/**
	 * The answer cut into Markdown (as HTML blocks) and code boxes. While it
	 * streams its last block is still growing: drawn, but not kept, so the
	 * cache is not filled with the prefixes of one block.
	 */
	parts(text: string, streaming = false): AnswerPart[] {
		const segments = splitAnswer(text);
		return segments.map((segment, i) => {
			if (segment.kind === 'code') return segment;
			const growing = streaming && i === segments.length - 1;
			return { kind: 'markdown', blocks: this.#markdown(segment.text, growing) };
		});
	}

	#markdown(text: string, growing: boolean): string[] {
		const known = this.#segments.get(text);
		if (known) return known;
		const blocks = markdownBlocks(text);
		const html = blocks.map((block, i) => {
			const last = growing && i === blocks.length - 1;
			const cached = this.#blocks.get(block.key);
			if (cached !== undefined) return cached;
			const out = this.render(block);
			if (!last) this.#blocks.set(block.key, out);
			return out;
		});
		if (!growing) this.#segments.set(text, html);
		return html;
	}
}

/** The one view every answer of the panel draws through. */
export const answerView = new AnswerView();
