import { describe, expect, it, vi } from 'vitest';
import { marked } from 'marked';
import { markdownBlocks, renderMarkdownBlock } from './render';

const OPTIONS = { gfm: true, breaks: true, async: false } as const;
const whole = (text: string) => marked.parse(text, OPTIONS) as string;
const byBlocks = (text: string) => markdownBlocks(text).map((b) => marked.parser(b.tokens, OPTIONS)).join('');

describe('a Markdown text drawn block by block', () => {
	it.each([
		['paragraphs and line breaks', 'First line\nsecond line\n\nAnother paragraph.\n\n\n\nLast'],
		['a lazy continuation line', 'A paragraph\nthat goes on\n> quoted\ncontinued'],
		['headings, setext too', '# Title\n\nSub\n---\n\ntext\n===\n'],
		['lists, tight and loose, numbered from 3', '- a\n- b\n\n3. x\n\n4. y\n\n   more of y\n\n- [ ] task\n- [x] done'],
		['a table and a rule', '| id | name |\n|---:|:-----|\n| 1 | Ann |\n| 2 | "Bo" |\n\n***\n'],
		['fenced and indented code', '```sql\nSELECT 1;\n\n\nSELECT 2;\n```\n\n    indented\n    code\n\nafter'],
		['inline marks', 'Use `count(*)`, **bold**, _em_, ~~gone~~ and a <https://example.org> link.\nprice < 10 && a > b'],
		['Windows line ends', 'one\r\ntwo\r\n\r\n- a\r\n- b\r\n'],
		['a reference link defined after its use', 'See [the docs][d].\n\nMore text.\n\n[d]: https://example.org "Docs"\n'],
		['raw HTML across blocks', '<div>\n\nInside\n\n</div>\n\nOutside <b>bold\n\nstill</b>'],
		['an unclosed fence while streaming', 'Here:\n\n```sql\nSELECT *\nFROM t'],
		['empty and blank', '  \n\n ']
	])('%s gives what the whole text gives', (_label, text) => {
		expect(byBlocks(text)).toBe(whole(text));
	});

	it('cuts plain Markdown into its blocks, keeps text with raw HTML whole, and keys blocks by their link definitions', () => {
		expect(markdownBlocks('a\n\n- b\n- c\n\n| x |\n|---|\n| 1 |').map((b) => b.key)).toEqual(['a', '- b\n- c', '| x |\n|---|\n| 1 |']);
		expect(markdownBlocks('a\n\n<div>\n\nb\n\n</div>')).toHaveLength(1);
		expect(markdownBlocks('x <i>y</i>\n\nz')).toHaveLength(1);
		// The same paragraph reads differently once a definition for its link arrives.
		const [before] = markdownBlocks('See [d].\n\n');
		const [after] = markdownBlocks('See [d].\n\n[d]: https://example.org\n');
		expect(before!.key).not.toBe(after!.key);
	});

	it('without a DOM to sanitise in, a block is shown escaped', () => {
		vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		const [block] = markdownBlocks('**<script>alert(1)</script>**');
		const out = renderMarkdownBlock(block!);
		expect(out).not.toContain('<script');
		expect(out).toContain('&lt;script&gt;');
	});
});
