import { describe, expect, it } from 'vitest';
import { marked } from 'marked';
import type { MarkdownBlock } from '$lib/detail/render';
import { AnswerProgress, waitingHeight, type ShownPiece } from './answer-progress';
import { AnswerView, blockHtml } from './answer-view';

// A long answer as a fast model streams it: steps of a heading, a paragraph, a list and a SQL box.
function longAnswer(steps: number): string {
	let out = '';
	for (let k = 1; k <= steps; k++) {
		out += `## Step ${k}\n\nThe orders table holds one row per order, step ${k} of the answer.\n\n`;
		out += `- \`col_${k}\` holds *value ${k}*\n- a second item\n\n`;
		out += '```sql\n' + `SELECT c0 FROM "orders" WHERE id = ${k};\nSELECT 'it''s' AS quoted;\n` + '```\n\n';
	}
	return out + 'End of answer.';
}

const render = (block: MarkdownBlock) => marked.parser(block.tokens, { gfm: true, breaks: true, async: false }) as string;

/** The HTML of what is drawn, with a mark for each run that waits. */
function drawn(pieces: ShownPiece[], view: AnswerView, streaming = false): string {
	return pieces
		.map((p) => {
			if (p.kind === 'waiting') return `[waiting ${p.start}-${p.end}]`;
			if (p.kind === 'open') return view.parts(p.text, streaming).map((part) => (part.kind === 'markdown' ? part.blocks.map(blockHtml).join('') : `[${part.language}:${part.code}]`)).join('');
			const s = p.placed.segment;
			return s.kind === 'markdown' ? view.blocks(s.text).join('') : `[${s.language}:${s.code}]`;
		})
		.join('');
}

/** The answer drawn whole, as the view draws a stored answer. */
function whole(text: string, view: AnswerView): string {
	return view
		.parts(text, false)
		.map((part) => (part.kind === 'markdown' ? part.blocks.map(blockHtml).join('') : `[${part.language}:${part.code}]`))
		.join('');
}

function fillAll(progress: AnswerProgress, budget: number): number {
	let frames = 0;
	while (progress.waiting) {
		expect(progress.fill(budget)).toBeGreaterThan(0);
		frames++;
	}
	return frames;
}

describe('a long answer that comes faster than it is drawn', () => {
	const text = longAnswer(60);

	it('draws only its end at once, and once the rest is drawn shows what the whole answer shows', () => {
		const progress = new AnswerProgress(1024);
		progress.update(text);
		const first = progress.pieces();
		expect(progress.waiting).toBe(true);
		// One space for what waits, then the drawn end: no more than the last kilobyte or so of closed segments.
		expect(first[0]!.kind).toBe('waiting');
		const drawnChars = first.filter((p) => p.kind === 'segment').reduce((n, p) => n + (p.kind === 'segment' ? p.placed.end - p.placed.start : 0), 0);
		expect(drawnChars).toBeLessThan(1024 + 200);
		expect(first.at(-1)).toMatchObject({ kind: 'open', text: '\n\nEnd of answer.' });

		expect(fillAll(progress, 2048)).toBeGreaterThan(3);
		expect(drawn(progress.pieces(), new AnswerView(render))).toBe(whole(text, new AnswerView(render)));
	});

	it('streamed in shares, keeps every piece drawn under its key and ends as the whole answer', () => {
		const progress = new AnswerProgress(1024);
		const view = new AnswerView(render);
		const seen = new Map<string, ShownPiece>();
		for (let end = 0; end < text.length; ) {
			// Shares of every size: a few characters, a line, whole kilobytes at once.
			end = Math.min(text.length, end + [7, 90, 3000, 12000][end % 4]!);
			progress.update(text.slice(0, end));
			const pieces = progress.pieces();
			const keys = pieces.map((p) => p.key);
			expect(new Set(keys).size).toBe(keys.length);
			for (const piece of pieces) {
				if (piece.kind !== 'segment') continue;
				// A segment once drawn is the same piece while it stays: the page keeps its nodes.
				const before = seen.get(piece.key);
				if (before) expect(piece).toBe(before);
				seen.set(piece.key, piece);
			}
			// The pieces cover the text so far, in order, each character once.
			let at = 0;
			for (const piece of pieces) {
				const start = piece.kind === 'segment' ? piece.placed.start : piece.start;
				expect(text.slice(at, start).trim()).toBe('');
				at = piece.kind === 'segment' ? piece.placed.end : piece.kind === 'waiting' ? piece.end : end;
			}
			drawn(pieces, view, true);
			if (end % 3 === 0) progress.fill(512);
		}
		fillAll(progress, 4096);
		expect(drawn(progress.pieces(), view)).toBe(whole(text, new AnswerView(render)));
	});

	it('draws a short answer whole at once, and starts again on a text that does not continue the last', () => {
		const progress = new AnswerProgress(4096);
		const short = longAnswer(2);
		progress.update(short);
		expect(progress.waiting).toBe(false);
		expect(progress.pieces().some((p) => p.kind === 'waiting')).toBe(false);

		progress.update(text);
		expect(progress.waiting).toBe(true);
		progress.update(short.replace('Step 1', 'Step one'));
		expect(progress.waiting).toBe(false);
		expect(drawn(progress.pieces(), new AnswerView(render))).toBe(whole(short.replace('Step 1', 'Step one'), new AnswerView(render)));
	});

	it('keeps what a replacing text shares with the streamed one, as the stored answer joins its text blocks', () => {
		const progress = new AnswerProgress(1024);
		const streamed = longAnswer(30);
		progress.update(streamed);
		fillAll(progress, 100_000);
		const before = progress.pieces();
		// The stored answer: the text around a tool call joined by a blank line the stream did not have.
		const at = streamed.indexOf('## Step 20');
		const stored = streamed.slice(0, at) + '\n\n' + streamed.slice(at);
		progress.update(stored);
		const after = progress.pieces();
		const kept = before.filter((p) => p.kind === 'segment' && p.placed.end < at);
		expect(kept.length).toBeGreaterThan(30);
		// The segments before the change are the same pieces, still drawn: the page keeps their nodes.
		for (const piece of kept) expect(after).toContain(piece);
		fillAll(progress, 100_000);
		expect(drawn(progress.pieces(), new AnswerView(render))).toBe(whole(stored, new AnswerView(render)));
	});

	it('draws the waiting parts from the end back, at least one segment a frame', () => {
		const progress = new AnswerProgress(0);
		progress.update(text);
		const waitingEnd = () => {
			const run = progress.pieces().find((p) => p.kind === 'waiting');
			return run?.kind === 'waiting' ? run.end : 0;
		};
		let end = waitingEnd();
		expect(progress.fill(1)).toBeGreaterThan(0);
		while (progress.waiting) {
			expect(waitingEnd()).toBeLessThan(end);
			end = waitingEnd();
			progress.fill(300);
		}
	});
});

describe('the height kept for text not drawn yet', () => {
	it('grows with its lines and their wrapping, and with its code boxes', () => {
		expect(waitingHeight('one line', 700)).toBe(18);
		expect(waitingHeight('a\nb\nc', 700)).toBe(54);
		expect(waitingHeight('x'.repeat(300), 350)).toBe(6 * 18);
		expect(waitingHeight('```sql\nSELECT 1;\n```', 700)).toBe(3 * 18 + 28);
	});
});
