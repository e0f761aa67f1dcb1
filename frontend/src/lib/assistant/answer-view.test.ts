import { describe, expect, it } from 'vitest';
import { marked } from 'marked';
import type { MarkdownBlock } from '$lib/detail/render';
import { AnswerView, BoundedCache, type AnswerPart } from './answer-view';

// Rendered without sanitising: there is no DOM here, and only the count and the order matter.
function counting() {
	const rendered: string[] = [];
	const render = (block: MarkdownBlock) => {
		rendered.push(block.key);
		return marked.parser(block.tokens, { gfm: true, breaks: true, async: false }) as string;
	};
	return { rendered, render };
}

const html = (parts: AnswerPart[]) => parts.map((p) => (p.kind === 'markdown' ? p.blocks.join('') : `[${p.language}:${p.code}]`)).join('|');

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
