import { describe, expect, it, vi } from 'vitest';
import { marked } from 'marked';
import { keptAsIs, markdownBlocks, renderMarkdownBlock } from './render';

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

describe('markup that sanitising would keep as it is', () => {
	const rendered = (text: string) => marked.parse(text, OPTIONS) as string;
	it.each([
		['headings, paragraphs and inline marks', rendered('## Step 1\n\nthe `orders` table a  \nb ~~c~~ **d** _e_ & "q" \'s 1 < 2')],
		['lists, numbered from 3', rendered('- `col_0` holds 1\n- b\n\n3. x\n4. y')],
		['a fenced block with its language, a quote and a rule', rendered('```sql\nSELECT 1 < 2;\n```\n\n> q\n\n***')]
	])('%s', (_label, html) => {
		expect(keptAsIs(html)).toBe(true);
	});

	it.each([
		['a link', rendered('[x](javascript:alert(1))')],
		['an address made a link', rendered('see <https://example.org>')],
		['an image', rendered('![x](https://example.org/a.png)')],
		['a task box', rendered('- [ ] task')],
		['raw HTML', rendered('a <b onclick="x()">b</b>')],
		['a table, whose cells parse apart from their table', rendered('| a |\n|---|\n| 1 |')],
		['a kept tag with another attribute', '<p class="x">a</p>'],
		['a kept tag with a handler', '<p onclick="x()">a</p>'],
		['a script', '<script>alert(1)</script>'],
		['a comment', '<p>a<!-- b --></p>'],
		['a tag cut short', '<p>a</p'],
		['a language class that closes its quote', '<pre><code class="language-sql" onclick="x()">a</code></pre>']
	])('not %s', (_label, html) => {
		expect(keptAsIs(html)).toBe(false);
	});
});
