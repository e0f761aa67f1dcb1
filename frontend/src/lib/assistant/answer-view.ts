/**
 * What an answer shows, drawn so that an answer streaming in costs about its
 * last block per frame: the HTML of every Markdown block and segment is kept
 * by its text (a bounded cache shared by every answer), so a block whose text
 * did not change is never rendered again, and the stored answer that replaces
 * a streamed one reuses what the stream already drew. While an answer streams
 * it is read again only from its last open blocks on: what came before them
 * is kept as it was cut and drawn, and a long paragraph still growing keeps
 * the plain text it has drawn.
 */
import type { Token, Tokens } from 'marked';
import {
	isPlainInline,
	markdownBlockOf,
	markdownBlockTokens,
	markdownBlocks,
	renderInline,
	renderMarkdownBlock,
	type MarkdownBlock
} from '$lib/detail/render';
import { splitAnswer, splitClosed } from './chat';

/**
 * A long paragraph still growing: the inline HTML of its beginning in the
 * pieces it was drawn in, then the rest. Drawn as one paragraph whose pieces
 * stay in the page while only the rest is replaced, so a paragraph of any
 * length costs its last piece per frame, not its whole text.
 */
export interface GrowingParagraph {
	pieces: string[];
	tail: string;
}

/** A top-level block's HTML, or a paragraph still growing. */
export type AnswerBlock = string | GrowingParagraph;

export type AnswerPart =
	| { kind: 'markdown'; blocks: AnswerBlock[] }
	| { kind: 'code'; language: string; code: string };

/** The inline HTML inside a growing paragraph. */
export function growingHtml(block: GrowingParagraph): string {
	return block.pieces.join('') + block.tail;
}

/** The HTML a block draws. */
export function blockHtml(block: AnswerBlock): string {
	return typeof block === 'string' ? block : `<p>${growingHtml(block)}</p>\n`;
}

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

/** Top-level blocks read again on every frame while an answer streams: the last ones can still change. */
const OPEN_BLOCKS = 2;
/** A growing paragraph longer than this draws its plain beginning once, in pieces of about this size. */
const PARAGRAPH_PIECE = 2048;

/** The answer being streamed, as far as it is cut and drawn for good. */
interface StreamState {
	text: string;
	/** The parts up to the end of the last closed code block. */
	closed: AnswerPart[];
	closedEnd: number;
	/** The Markdown after it: where it starts, how far its blocks are final, and their HTML. */
	tailStart: number;
	stableEnd: number;
	stable: string[];
	/** A long last paragraph: its text drawn so far in plain pieces, and their HTML. */
	paragraph: { text: string; pieces: string[] } | null;
	/** The tail holds what cannot be read block by block: drawn whole each time. */
	whole: boolean;
	/** The blocks last read from `stableEnd` on, and the text they were read from. */
	read: { from: number; text: string; tokens: Token[] } | null;
}

/**
 * The blocks of `text` given those of its beginning `before`, when the rest
 * only lengthens a last paragraph's last line; null when it must be read
 * again. A line that begins with a letter stays a paragraph's line whatever
 * follows on it (nothing that opens or ends a block begins so), and no line
 * was added, so every block before keeps its reading.
 */
export function lengthenedParagraph(before: string, tokens: Token[], text: string): Token[] | null {
	const added = text.slice(before.length);
	const last = tokens.at(-1);
	if (!text.startsWith(before) || /[\r\n]/.test(added) || last?.type !== 'paragraph') return null;
	if (!/^[A-Za-z]/.test(before.slice(before.lastIndexOf('\n') + 1))) return null;
	const paragraph = last as Tokens.Paragraph;
	return [...tokens.slice(0, -1), { ...paragraph, raw: paragraph.raw + added, text: paragraph.text + added }];
}

export class AnswerView {
	readonly #blocks: BoundedCache<string>;
	readonly #segments: BoundedCache<string[]>;

	constructor(
		private readonly render: (block: MarkdownBlock) => string = renderMarkdownBlock,
		limits: AnswerViewLimits = LIMITS,
		private readonly inline: (text: string) => string = renderInline,
		private readonly blockTokens: (text: string) => Token[] | null = markdownBlockTokens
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
		// The stored answer that ends a stream is the streamed text: it keeps the
		// parts the stream drew (the same HTML), and its last blocks are kept as
		// final. Read whole again, the answer would cost its frame a second reading
		// of all its text, and a long last paragraph would be replaced and laid out anew.
		if (streaming || this.#stream?.text === text) return this.#streamed(text, !streaming);
		const segments = splitAnswer(text);
		return segments.map((segment, i) => {
			if (segment.kind === 'code') return segment;
			const growing = streaming && i === segments.length - 1;
			return { kind: 'markdown', blocks: this.#markdown(segment.text, growing) };
		});
	}

	/** The HTML blocks of Markdown that holds no closed code block, drawn whole. */
	blocks(text: string): string[] {
		return this.#markdown(text, false);
	}

	#stream: StreamState | null = null;

	/** `final`: the text is whole, so its last blocks are kept too. */
	#streamed(text: string, final: boolean): AnswerPart[] {
		let s = this.#stream;
		if (!s || !text.startsWith(s.text)) {
			s = { text, closed: [], closedEnd: 0, tailStart: 0, stableEnd: 0, stable: [], paragraph: null, whole: false, read: null };
			this.#stream = s;
		}
		s.text = text;
		const { closed, end } = splitClosed(text, s.closedEnd);
		if (closed.length) {
			for (const segment of closed) {
				s.closed.push(segment.kind === 'code' ? segment : { kind: 'markdown', blocks: this.#markdown(segment.text, false) });
			}
			s.closedEnd = end;
			s.tailStart = s.stableEnd = end;
			s.stable = [];
			s.paragraph = null;
			s.whole = false;
		}
		const tail = text.slice(s.closedEnd);
		if (!tail.trim()) return [...s.closed];
		return [...s.closed, { kind: 'markdown', blocks: s.whole ? this.#markdown(tail, !final) : this.#tail(s, text, final) }];
	}

	/** The open Markdown at the end of a streaming answer, read again from its last open blocks. */
	#tail(s: StreamState, text: string, final: boolean): AnswerBlock[] {
		const html = this.#openBlocks(s, text, final);
		if (html) return html;
		s.whole = true;
		return this.#markdown(text.slice(s.tailStart), !final);
	}

	#openBlocks(s: StreamState, text: string, final: boolean): AnswerBlock[] | null {
		const open = text.slice(s.stableEnd);
		// A long paragraph growing on its last line is not read again whole each frame.
		const known = s.read?.from === s.stableEnd ? lengthenedParagraph(s.read.text, s.read.tokens, open) : null;
		const tokens = known ?? this.blockTokens(open);
		s.read = tokens ? { from: s.stableEnd, text: open, tokens } : null;
		if (!tokens) return null;
		let opened = 0;
		let cut = tokens.length;
		while (cut > 0 && opened < OPEN_BLOCKS) {
			cut--;
			if (tokens[cut]!.type !== 'space') opened++;
		}
		for (const token of tokens.slice(0, cut)) {
			if (token.type !== 'space') {
				const out = this.#block(token.raw, true);
				if (out === null) return null;
				s.stable.push(out);
				s.paragraph = null;
			}
			s.stableEnd += token.raw.length;
		}
		const rest = tokens.slice(cut).filter((t) => t.type !== 'space');
		const html: AnswerBlock[] = [];
		for (const [i, token] of rest.entries()) {
			const last = i === rest.length - 1;
			if (last && token.type !== 'paragraph') s.paragraph = null;
			const out =
				last && token.type === 'paragraph' ? this.#paragraph(s, token as Tokens.Paragraph, final) : this.#block(token.raw, !last || final);
			if (out === null) return null;
			html.push(out);
		}
		return [...s.stable, ...html];
	}

	/** A top-level block's HTML by its text; none when it cannot be drawn on its own. */
	#block(raw: string, keep: boolean): string | null {
		const cached = this.#blocks.get(raw);
		if (cached !== undefined) return cached;
		const block = markdownBlockOf(raw);
		if (!block) return null;
		const out = this.render(block);
		if (keep) this.#blocks.set(raw, out);
		return out;
	}

	/**
	 * The last paragraph while it grows: once long, its beginning is drawn in
	 * pieces of plain text (where no inline Markdown can open or close) that are
	 * kept, and only what follows them is rendered again.
	 */
	#paragraph(s: StreamState, token: Tokens.Paragraph, final: boolean): AnswerBlock | null {
		const text = token.text;
		let p = s.paragraph;
		if (!p || !text.startsWith(p.text)) p = s.paragraph = { text: '', pieces: [] };
		while (text.length - p.text.length > 2 * PARAGRAPH_PIECE) {
			const piece = text.slice(p.text.length, p.text.length + PARAGRAPH_PIECE);
			// Ends after a space that a word follows, so that no piece ends in a break or runs into the next.
			const at = piece.lastIndexOf(' ', piece.length - 2);
			if (at <= 0 || piece[at - 1] === ' ' || piece[at + 1] === ' ' || !isPlainInline(piece.slice(0, at + 1))) break;
			p.text += piece.slice(0, at + 1);
			p.pieces.push(this.inline(piece.slice(0, at + 1)));
		}
		if (!p.text) return this.#block(token.raw, final);
		return { pieces: [...p.pieces], tail: this.inline(text.slice(p.text.length)) };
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
