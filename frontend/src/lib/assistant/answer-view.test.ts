import { describe, expect, it } from 'vitest';
import { marked } from 'marked';
import { markdownBlockTokens, renderInline, type MarkdownBlock } from '$lib/detail/render';
import { AnswerView, BoundedCache, blockHtml, growingHtml, type AnswerPart, type GrowingParagraph } from './answer-view';
import { addedMarkup } from './growing-html';

// Rendered without sanitising: there is no DOM here, and only the count and the order matter.
function counting() {
	const rendered: string[] = [];
	const render = (block: MarkdownBlock) => {
		rendered.push(block.key);
		return marked.parser(block.tokens, { gfm: true, breaks: true, async: false }) as string;
	};
	return { rendered, render };
}

const html = (parts: AnswerPart[]) =>
	parts.map((p) => (p.kind === 'markdown' ? p.blocks.map(blockHtml).join('') : `[${p.language}:${p.code}]`)).join('|');

const ANSWER = [
	'The **orders** table holds one row per order.\n\n',
	'- `id` is the key\n- `total` is *numeric(12,2)*\n\n',
	'This query sums them per customer:\n\n',
	'```sql\nSELECT customer_id, sum(total)\nFROM orders\nGROUP BY customer_id;\n```\n\n',
	'| customer | total |\n|---|---|\n| 1 | 12.50 |\n\n',
	'A second paragraph, then a last one\nwith a line break.\n\n',
	'Run it to see the totals.'
].join('');

describe('an answer drawn while it streams', () => {
	it('renders each finished block about once, not once per delta, and the stored answer draws from what the stream drew', () => {
		const { rendered, render } = counting();
		const view = new AnswerView(render);
		let frames = 0;
		let text = '';
		for (let i = 0; i < ANSWER.length; i += 3) {
			text = ANSWER.slice(0, i + 3);
			view.parts(text, true);
			frames++;
		}
		const blocks = new Set(new AnswerView(counting().render).parts(ANSWER).flatMap((p) => (p.kind === 'markdown' ? p.blocks : []))).size;
		expect(blocks).toBe(6);
		// One render of the growing block per frame, and each finished block once more
		// (when its last line ends); redrawing every block each frame would be frames × blocks.
		expect(rendered.length).toBeLessThanOrEqual(frames + 2 * blocks);
		expect(rendered.length).toBeLessThan(frames * 2);

		rendered.length = 0;
		const stored = view.parts(ANSWER);
		expect(rendered).toEqual(['Run it to see the totals.']);
		expect(html(stored)).toBe(html(new AnswerView(counting().render).parts(ANSWER)));
		rendered.length = 0;
		view.parts(ANSWER);
		view.parts(ANSWER, true);
		expect(rendered).toEqual([]);
	});

	it('cuts the code boxes out and keeps the blocks in order', () => {
		const parts = new AnswerView(counting().render).parts(ANSWER);
		expect(parts.map((p) => p.kind)).toEqual(['markdown', 'code', 'markdown']);
		expect(parts[1]).toEqual({ kind: 'code', language: 'sql', code: 'SELECT customer_id, sum(total)\nFROM orders\nGROUP BY customer_id;' });
		expect(parts[0]!.kind === 'markdown' && parts[0]!.blocks).toHaveLength(3);
		expect(html(parts)).toContain('<li><code>id</code> is the key</li>');
	});
});

const inline = (text: string) => marked.parseInline(text, { gfm: true, breaks: true, async: false }) as string;
const words = (n: number, extra = '') => Array.from({ length: n }, (_, i) => `word${i}${i % 7 === 6 ? '.' : ''}`).join(' ') + extra;

// Texts whose later lines change how earlier ones read, or that cannot be read block by block.
const STREAMED: [string, string][] = [
	['the sample answer', ANSWER],
	['a paragraph that becomes a heading', 'Totals per month\n===\n\nDone.'],
	['a list that goes on after a blank line', '- one\n- two\n\n  still two\n- three\n\nAfter the list.'],
	['a table whose header comes first', 'col a | col b\n--- | ---\n1 | 2\n3 | 4\n'],
	['a link defined at the end', 'See [the docs][d] first.\n\nThen run it.\n\n[d]: https://example.com/docs\n'],
	['raw HTML across blocks', '<div>\n\nInside *the* div.\n\n</div>\n\nOutside.'],
	['carriage returns', 'First line\r\nsecond line\r\n\r\n- item\r\n'],
	['an unclosed code block at the end', 'Before.\n\n```sql\nSELECT 1;\nSELECT 2;'],
	['a long plain paragraph', words(3000, ' and the end.')],
	['a long paragraph with markup late in it', words(2000) + ' then **bold text\nover a break** and `code` ' + words(1500)],
	['a long paragraph with markup early in it', '*Start* ' + words(2500)],
	['a long paragraph with a hard break and a link', words(900) + '  \nnext www.example.com ' + words(900)],
	['a long paragraph that becomes a heading', words(1200) + '\n---\n'],
	// Lines whose meaning the rest of the line decides, streamed a character at a time.
	['a line that becomes a list item', 'Some text\n- item\n1. first\n2) second'],
	['a line that becomes a rule, a heading, a quote', 'Some text\n***\nmore\n# Heading\ntext\n> quoted'],
	['a line that becomes a fence or a table', 'Some text\n```sql\nSELECT 1;\n```\na | b\n--- | ---\n1 | 2'],
	['a long paragraph whose later line becomes a list', words(1500) + '\n- item one\n- item two\nAfter.']
];

describe('an answer read again only from its last open blocks', () => {
	it.each(STREAMED)('draws %s as the whole text draws, at every step of its stream', (_, answer) => {
		const streamed = new AnswerView(counting().render, undefined, inline);
		const step = Math.max(1, Math.floor(answer.length / 150));
		for (let end = 1; end <= answer.length + step; end += step) {
			const text = answer.slice(0, end);
			const whole = new AnswerView(counting().render, undefined, inline).parts(text);
			expect(html(streamed.parts(text, true)), `after ${text.length} characters`).toBe(html(whole));
		}
		expect(html(streamed.parts(answer))).toBe(html(new AnswerView(counting().render, undefined, inline).parts(answer)));
	});

	it('starts again when the streamed text is replaced rather than extended', () => {
		const view = new AnswerView(counting().render, undefined, inline);
		view.parts(ANSWER, true);
		const other = 'Another answer:\n\n```sql\nSELECT 2;\n```\n\nDone.';
		expect(html(view.parts(other, true))).toBe(html(new AnswerView(counting().render, undefined, inline).parts(other)));
	});

	it('reads a long growing paragraph once, not once per frame', () => {
		let read = 0;
		const render = (block: MarkdownBlock) => ((read += block.source.length), counting().render(block));
		const view = new AnswerView(render, undefined, (text) => ((read += text.length), inline(text)));
		const answer = words(6000);
		let most = 0;
		for (let end = 100; end <= answer.length; end += 100) {
			read = 0;
			view.parts(answer.slice(0, end), true);
			most = Math.max(most, read);
		}
		expect(answer.length).toBeGreaterThan(40_000);
		expect(most).toBeLessThan(8_000);
	});

	it('reads the blocks of a long growing paragraph only once it gains a line, not once per frame', () => {
		let read = 0;
		const blockTokens = (text: string) => ((read += text.length), markdownBlockTokens(text));
		const view = new AnswerView(counting().render, undefined, inline, blockTokens);
		const answer = words(6000) + '\nand a second line ' + words(100);
		for (let end = 100; end <= answer.length + 100; end += 100) view.parts(answer.slice(0, end), true);
		expect(answer.length).toBeGreaterThan(40_000);
		// Read whole on the first frame and once more after the line break, not on each of some 400 frames.
		expect(read).toBeLessThan(4 * answer.length);
		expect(html(view.parts(answer))).toBe(html(new AnswerView(counting().render, undefined, inline).parts(answer)));
	});

	it('hands a long growing paragraph over as pieces that stay as they were, so the page replaces only its end', () => {
		const view = new AnswerView(counting().render, undefined, inline);
		const answer = 'Intro.\n\n' + words(6000);
		const growing = (end: number) => {
			const part = view.parts(answer.slice(0, end), true).at(-1)!;
			const last = part.kind === 'markdown' ? part.blocks.at(-1) : undefined;
			if (last === undefined || typeof last === 'string') throw new Error(`no growing paragraph after ${end} characters`);
			return last;
		};
		const early = growing(20_000);
		const late = growing(40_000);
		expect(early.pieces.length).toBeGreaterThan(3);
		expect(late.pieces.slice(0, early.pieces.length)).toEqual(early.pieces);
		expect(late.pieces.length).toBeGreaterThan(early.pieces.length);
		// The pieces and the rest together are the paragraph as a whole text draws it.
		expect(html(view.parts(answer.slice(0, 40_000), true))).toBe(html(new AnswerView(counting().render, undefined, inline).parts(answer.slice(0, 40_000))));
		// The stored answer that ends the stream keeps them too, and draws the same.
		view.parts(answer, true);
		const done = view.parts(answer);
		const kept = done.at(-1)!.kind === 'markdown' ? (done.at(-1) as { blocks: unknown[] }).blocks.at(-1) : undefined;
		expect(typeof kept).toBe('object');
		expect(html(done)).toBe(html(new AnswerView(counting().render, undefined, inline).parts(answer)));
	});
});

// A long answer like a model's: steps of a heading, a paragraph, a list and a code box, then a closing paragraph.
const step = (k: number) =>
	`## Step ${k}\n\n${words(60, '.')}\n\n- \`col_1\` holds ${k}\n- \`col_2\` holds *more*\n\n\`\`\`sql\nSELECT c${k} FROM orders WHERE id = ${k};\n\`\`\`\n\n`;
const STEPS = Array.from({ length: 60 }, (_, k) => step(k)).join('') + 'End of answer.';

describe('the stored answer that ends a stream', () => {
	it.each([
		['code boxes between its Markdown', STEPS],
		['Markdown blocks after its last code box', STEPS + '\n\n' + words(400, '.\n\n- a\n- b\n\nDone.')],
		['a long last paragraph', 'Intro.\n\n' + words(6000)]
	])('keeps the parts the stream drew and reads none of its text again, even once the caches forgot it: %s', (_, answer) => {
		let read = 0;
		const render = (block: MarkdownBlock) => ((read += block.source.length), counting().render(block));
		// Caches far smaller than the answer: the whole text read anew would render all of it again.
		const view = new AnswerView(render, { blocks: 4, segments: 2, size: 4_000_000 }, (text) => ((read += text.length), inline(text)));
		let streamed: AnswerPart[] = [];
		for (let end = 40; end < answer.length + 40; end += 40) streamed = view.parts(answer.slice(0, end), true);
		read = 0;
		const stored = view.parts(answer);
		// At most the last block is read again, now as final (a long paragraph: its end after the pieces drawn).
		expect(read).toBeLessThan(5000);
		expect(read).toBeLessThan(answer.length / 10);
		expect(stored.slice(0, -1)).toEqual(streamed.slice(0, -1));
		stored.slice(0, -1).forEach((part, i) => expect(part, `part ${i}`).toBe(streamed[i]));
		expect(html(stored)).toBe(html(new AnswerView(counting().render, undefined, inline).parts(answer)));
	});
});

describe('a long paragraph drawn while it streams', () => {
	// The page adds to the paragraph's end where its markup only grew, and draws it anew elsewhere.
	const redraws = (answer: string, step: number) => {
		const view = new AnswerView(counting().render, undefined, inline);
		let drawn: string | null = null;
		let count = 0;
		let frames = 0;
		for (let end = step; end < answer.length + step; end += step) {
			const last = view.parts(answer.slice(0, end), true).at(-1);
			const block = last?.kind === 'markdown' ? last.blocks.at(-1) : undefined;
			if (block === undefined || typeof block === 'string') {
				drawn = null;
				continue;
			}
			const html = growingHtml(block as GrowingParagraph);
			if (drawn !== null && addedMarkup(drawn, html) === null) count++;
			drawn = html;
			frames++;
		}
		return { count, frames };
	};

	it.each([
		['plain words', words(6000), 0],
		['words with a sentence of markup in the middle', words(2000) + ' then **bold text** and `code` ' + words(2000), 2],
		['words with emphasis still open at the end', words(3000) + ' *and the last', 1]
	])('only adds to its end, frame after frame: %s', (_, answer, most) => {
		const { count, frames } = redraws(answer, 97);
		expect(frames).toBeGreaterThan(100);
		expect(count).toBeLessThanOrEqual(most);
	});

	it('draws anew what does not continue the markup drawn', () => {
		expect(addedMarkup('one <em>two</em>', 'one <em>two</em> three')).toBe(' three');
		expect(addedMarkup('one *two', 'one <em>two</em>')).toBeNull();
		expect(addedMarkup('AT&amp;', 'AT&amp;T')).toBe('T');
		expect(addedMarkup('x &amp;l', 'x &lt;')).toBeNull();
	});
});

describe('plain inline text', () => {
	it.each([
		['words and punctuation', 'The total, per month (in %) is 12.5; see "sum" / count - 1 = it\'s ok?'],
		['line breaks', 'one\ntwo\nthree'],
		['characters escaped', 'a "quoted" \'word\'']
	])('is drawn as the Markdown renderer draws it: %s', (_, text) => {
		expect(renderInline(text)).toBe(inline(text));
	});
});

describe('the bounded cache of drawn blocks', () => {
	it('forgets the least recently used entries past its count or its size, and never keeps one larger than the size', () => {
		const cache = new BoundedCache<string>(3, 20, (k, v) => k.length + v.length);
		cache.set('a', '1');
		cache.set('b', '2');
		cache.set('c', '3');
		expect(cache.get('a')).toBe('1'); // a is now the most recent
		cache.set('d', '4');
		expect([cache.get('a'), cache.get('b'), cache.get('c'), cache.get('d')]).toEqual(['1', undefined, '3', '4']);
		cache.set('e', 'x'.repeat(15)); // 16 of 20: the least recent gives way
		expect([cache.length, cache.get('a'), cache.get('c')]).toEqual([3, undefined, '3']);
		cache.set('huge', 'x'.repeat(30));
		expect(cache.get('huge')).toBeUndefined();
		expect(cache.get('e')).toBeDefined();
	});
});
