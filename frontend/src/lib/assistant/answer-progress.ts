/**
 * Which parts of a long answer are in the page. An answer can arrive far
 * faster than the web view lays text out (a fast model hands over a hundred
 * kilobytes in a fraction of a second, which takes the view a second or more
 * to draw whole): its end, where the panel follows it, is drawn at once, and
 * what came before it and was never on screen waits, as one space of about
 * its height, to be drawn from the end back over the frames that follow.
 *
 * The answer is cut only after closed code blocks: each segment between them
 * is drawn as it would be in the whole answer, so the parts drawn one by one
 * give what the answer drawn whole gives.
 */
import { splitClosedAt, type PlacedSegment } from './chat';

/** The characters at an answer's end drawn as they arrive: about a panel's worth. */
export const DRAWN_AT_ONCE = 2048;
/** The characters of the waiting parts drawn per frame, over every answer. */
export const FILL_PER_FRAME = 2048;

export type ShownPiece =
	/** A closed segment (Markdown or a code block), drawn. */
	| { kind: 'segment'; key: string; placed: PlacedSegment }
	/** Closed segments in a row not drawn yet: their text stands for their height. */
	| { kind: 'waiting'; key: string; start: number; end: number; segments: PlacedSegment[] }
	/** What follows the last closed code block, drawn as it streams. */
	| { kind: 'open'; key: string; start: number; text: string };

export class AnswerProgress {
	#text = '';
	#segments: PlacedSegment[] = [];
	#drawn: boolean[] = [];
	/** The piece of each drawn segment, the same object while it stays drawn. */
	#pieces: (ShownPiece | undefined)[] = [];
	#closedEnd = 0;
	readonly #heights = new WeakMap<PlacedSegment, { width: number; height: number }>();

	constructor(private readonly drawnAtOnce = DRAWN_AT_ONCE) {}

	/**
	 * Takes the answer's text as it is now. Text that continues the last adds
	 * its closed segments: those ending within the last `drawnAtOnce`
	 * characters are drawn, older ones wait. Other text (the stored answer
	 * whose text blocks are joined otherwise than they streamed) keeps what it
	 * shares with the last up to its last code block closed in it.
	 */
	update(text: string): void {
		if (text === this.#text) return;
		if (!text.startsWith(this.#text)) this.#keepCommon(text);
		this.#text = text;
		const { segments, end } = splitClosedAt(text, this.#closedEnd);
		const near = text.length - this.drawnAtOnce;
		for (const placed of segments) {
			this.#segments.push(placed);
			this.#drawn.push(placed.end > near);
		}
		this.#closedEnd = end;
	}

	#keepCommon(text: string): void {
		const old = this.#text;
		let common = 0;
		const most = Math.min(old.length, text.length);
		while (common < most && old.charCodeAt(common) === text.charCodeAt(common)) common++;
		// A code block that closed within the common text closes there in the new one
		// too, and so do the segments before it: they are kept, drawn as they were.
		let keep = 0;
		this.#segments.forEach((placed, i) => {
			if (placed.segment.kind === 'code' && placed.end <= common) keep = i + 1;
		});
		this.#segments.length = keep;
		this.#drawn.length = keep;
		this.#pieces.length = keep;
		this.#closedEnd = keep ? this.#segments[keep - 1]!.end : 0;
	}

	/**
	 * About the height of a run of waiting segments in a column `width` pixels
	 * wide: each segment's is worked out once per width, so a long run costs a
	 * frame its count of segments, not its text.
	 */
	waitingHeight(piece: Extract<ShownPiece, { kind: 'waiting' }>, width: number): number {
		let height = 0;
		for (const placed of piece.segments) {
			let known = this.#heights.get(placed);
			if (known?.width !== width) {
				known = { width, height: waitingHeight(this.#text.slice(placed.start, placed.end), width) };
				this.#heights.set(placed, known);
			}
			height += known.height;
		}
		return height;
	}

	/** Whether some part waits to be drawn. */
	get waiting(): boolean {
		return this.#drawn.includes(false);
	}

	/**
	 * Draws waiting segments from the end back, up to `budget` characters (at
	 * least one segment when any waits); answers the characters drawn.
	 */
	fill(budget: number): number {
		let used = 0;
		for (let i = this.#drawn.length - 1; i >= 0; i--) {
			if (this.#drawn[i]) continue;
			const placed = this.#segments[i]!;
			const size = placed.end - placed.start;
			if (used > 0 && used + size > budget) break;
			this.#drawn[i] = true;
			used += size;
		}
		return used;
	}

	/**
	 * The pieces in their order. Keys follow where a piece starts in the
	 * answer, so a piece keeps its place in the page while the answer grows
	 * and while what waits before it is drawn.
	 */
	pieces(): ShownPiece[] {
		const out: ShownPiece[] = [];
		let run: PlacedSegment[] = [];
		const flush = () => {
			if (!run.length) return;
			const start = run[0]!.start;
			const end = run[run.length - 1]!.end;
			out.push({ kind: 'waiting', key: `w:${start}`, start, end, segments: run });
			run = [];
		};
		this.#segments.forEach((placed, i) => {
			if (!this.#drawn[i]) {
				run.push(placed);
				return;
			}
			flush();
			out.push((this.#pieces[i] ??= { kind: 'segment', key: `s:${placed.start}`, placed }));
		});
		flush();
		const open = this.#text.slice(this.#closedEnd);
		// The open text takes the key its Markdown keeps once a code block after it closes.
		if (open.trim()) out.push({ kind: 'open', key: `s:${this.#closedEnd}`, start: this.#closedEnd, text: open });
		return out;
	}
}

/**
 * About the height of text not drawn yet, in a column `width` pixels wide:
 * its lines, wrapped at a column of characters of about 7 pixels, 18 pixels
 * each, and a code box's bar. Only for the scroll bar, until the text is drawn.
 */
export function waitingHeight(text: string, width: number): number {
	const columns = Math.max(20, Math.floor(width / 7));
	let lines = 0;
	for (const line of text.split('\n')) lines += Math.max(1, Math.ceil(line.length / columns));
	const boxes = (text.match(/```/g)?.length ?? 0) / 2;
	return Math.round(lines * 18 + boxes * 28);
}

/** Draws up to its share of a frame's characters; `done` once nothing of its answer waits. */
export type Filler = (budget: number) => { used: number; done: boolean };

const fillers = new Set<Filler>();
let scheduled = false;

function fillFrame() {
	scheduled = false;
	let budget = FILL_PER_FRAME;
	// The newest answer first: it is the one nearest the end of the list.
	for (const filler of [...fillers].reverse()) {
		const { used, done } = budget > 0 ? filler(budget) : { used: 0, done: false };
		if (done) fillers.delete(filler);
		budget -= used;
	}
	if (fillers.size) schedule();
}

function schedule() {
	if (scheduled) return;
	scheduled = true;
	if (typeof requestAnimationFrame === 'function') requestAnimationFrame(fillFrame);
	else setTimeout(fillFrame, 16);
}

/**
 * Runs `filler` once a frame, with what is left of the frame's characters,
 * until it is done or removed; answers the removal. Every answer drawing its
 * waiting parts shares one budget, so a conversation of long answers costs a
 * frame no more than one does.
 */
export function fillEachFrame(filler: Filler): () => void {
	fillers.add(filler);
	schedule();
	return () => fillers.delete(filler);
}
