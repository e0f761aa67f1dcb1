/**
 * Markdown and HTML of a field, made safe to show: no scripts, event
 * handlers, style attributes, frames, forms or embedded objects, and nothing
 * fetched from elsewhere (images and media only from data: addresses). Links
 * keep their address in data-href and open only through the shell's opener.
 */
import DOMPurify from 'dompurify';
import { marked, type Token, type TokensList } from 'marked';
import { hasHtmlElement } from './field-format';

const FORBID_TAGS = ['script', 'style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'form', 'input', 'button', 'select', 'textarea', 'option', 'link', 'meta', 'base', 'svg', 'math', 'template', 'noscript'];
const MEDIA = new Set(['IMG', 'VIDEO', 'AUDIO', 'SOURCE', 'TRACK', 'PICTURE']);

let hooked = false;

function purifier() {
	if (!hooked) {
		DOMPurify.addHook('afterSanitizeAttributes', (node) => {
			const el = node as Element;
			if (!el.getAttribute) return;
			if (MEDIA.has(el.nodeName)) {
				for (const attr of ['src', 'srcset', 'poster']) {
					const v = el.getAttribute(attr);
					if (v !== null && !/^data:/i.test(v.trim())) el.removeAttribute(attr);
				}
			}
			if (el.nodeName === 'A') {
				const href = el.getAttribute('href');
				el.removeAttribute('href');
				el.removeAttribute('target');
				if (href && /^https?:\/\//i.test(href.trim())) el.setAttribute('data-href', href.trim());
			}
			el.removeAttribute('background');
			el.removeAttribute('action');
			el.removeAttribute('formaction');
		});
		hooked = true;
	}
	return DOMPurify;
}

export function escapeHtml(text: string): string {
	return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/**
 * A tag the sanitiser keeps as it stands: text structure, and of attributes
 * only a code block's language class and a numbered list's first number.
 */
const KEPT_TAG = /<\/?(?:p|h[1-6]|ul|ol|li|code|pre|em|strong|del|blockquote|hr|br)(?: class="language-[A-Za-z0-9_+-]*"| start="\d+")?>/g;

/**
 * Markup that sanitising would give back unchanged (as the same nodes): it
 * holds no tag but those above, and its text cannot open one. Markdown gives
 * most blocks so, and sanitising one costs the web view a document of its
 * own, some milliseconds each for an answer of hundreds of blocks.
 */
export function keptAsIs(html: string): boolean {
	return !html.replace(KEPT_TAG, '').includes('<');
}

export function sanitizeHtml(html: string): string {
	// Without a DOM to sanitise in, nothing is rendered: the caller shows the escaped text.
	if (!DOMPurify.isSupported) throw new Error('no DOM to sanitise in');
	if (keptAsIs(html)) return html;
	return purifier().sanitize(html, {
		FORBID_TAGS,
		FORBID_ATTR: ['style', 'srcdoc', 'ping', 'xlink:href'],
		ALLOW_DATA_ATTR: false,
		ALLOW_UNKNOWN_PROTOCOLS: false
	}) as string;
}

const MARKDOWN = { gfm: true, breaks: true, async: false } as const;

/** GitHub-flavoured markdown with line breaks, sanitised; the escaped text when it cannot be rendered. */
export function renderMarkdown(text: string): string {
	try {
		return sanitizeHtml(marked.parse(text, MARKDOWN) as string);
	} catch (error) {
		console.warn('[field-preview] markdown parse failed, rendering as plain text:', error);
		return `<pre>${escapeHtml(text)}</pre>`;
	}
}

/**
 * One top-level block of a Markdown text (a paragraph, a list, a table, …):
 * its tokens, and a key that names its output (the same key, the same HTML).
 */
export interface MarkdownBlock {
	key: string;
	tokens: TokensList;
	/** The text the block was read from, for the plain-text fallback. */
	source: string;
}

function hasHtml(tokens: Token[]): boolean {
	let found = false;
	marked.walkTokens(tokens, (token) => {
		if (token.type === 'html') found = true;
	});
	return found;
}

function blockOf(tokens: Token[], links: TokensList['links'], source: string, key: string): MarkdownBlock {
	return { key, tokens: Object.assign([...tokens], { links }) as TokensList, source };
}

/**
 * The text's top-level blocks, so that a text that grows at its end (an
 * answer as it streams in) can be drawn again block by block: each block's
 * HTML depends only on its key, and together they give what
 * `renderMarkdown` gives for the whole text. Raw HTML may open in one block
 * and close in another, so a text holding any is one block; with link
 * definitions, a block's key carries them.
 */
export function markdownBlocks(text: string): MarkdownBlock[] {
	let tokens: TokensList;
	try {
		tokens = marked.lexer(text, MARKDOWN);
	} catch {
		return [{ key: text, tokens: Object.assign([], { links: {} }) as TokensList, source: text }];
	}
	const links = tokens.links;
	if (hasHtml(tokens)) return [blockOf(tokens, links, text, text)];
	const definitions = Object.keys(links).length ? '\u0000' + JSON.stringify(links) : '';
	const out: MarkdownBlock[] = [];
	for (const token of tokens) {
		if (token.type === 'space' || token.type === 'def') continue;
		out.push(blockOf([token], links, token.raw, token.raw + definitions));
	}
	return out;
}

/**
 * The top-level blocks of a text, read without their inline content (cheap
 * for a long paragraph), each token's `raw` the exact text it was read from,
 * so that a text read from the middle of a longer one lines up with it; none
 * when the text holds raw HTML blocks, link definitions or carriage returns.
 */
export function markdownBlockTokens(text: string): Token[] | null {
	if (text.includes('\r')) return null;
	const lexer = new marked.Lexer(MARKDOWN);
	let tokens: Token[];
	try {
		tokens = lexer.blockTokens(text, []);
	} catch {
		return null;
	}
	if (Object.keys(lexer.tokens.links).length || tokens.some((t) => t.type === 'html' || t.type === 'def')) return null;
	let length = 0;
	for (const token of tokens) length += token.raw.length;
	return length === text.length ? tokens : null;
}

/** One top-level block read whole from its own text; none when it holds raw HTML or a link definition. */
export function markdownBlockOf(raw: string): MarkdownBlock | null {
	let tokens: TokensList;
	try {
		tokens = marked.lexer(raw, MARKDOWN);
	} catch {
		return null;
	}
	if (Object.keys(tokens.links).length || hasHtml(tokens)) return null;
	return blockOf(tokens, tokens.links, raw, raw);
}

/**
 * Text in which no inline Markdown can begin: letters, digits, spaces, line
 * breaks and punctuation that opens nothing, with no address that would be
 * linked ("www.") and no space before a line break (a hard break).
 */
export function isPlainInline(text: string): boolean {
	return /^[A-Za-z0-9 \n.,;?'"()%/+=-]*$/.test(text) && !/ \n|www\./i.test(text);
}

/**
 * A paragraph's inline text as HTML. Plain text (`isPlainInline`) is only
 * escaped (its line breaks drawn as breaks), the rest rendered and sanitised.
 */
export function renderInline(text: string): string {
	if (isPlainInline(text)) return escapeHtml(text).replace(/\n/g, '<br>');
	try {
		return sanitizeHtml(marked.parseInline(text, MARKDOWN) as string);
	} catch (error) {
		console.warn('[field-preview] markdown parse failed, rendering as plain text:', error);
		return escapeHtml(text);
	}
}

/** A block as sanitised HTML; its escaped text when it cannot be rendered. */
export function renderMarkdownBlock(block: MarkdownBlock): string {
	try {
		return sanitizeHtml(marked.parser(block.tokens, MARKDOWN));
	} catch (error) {
		console.warn('[field-preview] markdown parse failed, rendering as plain text:', error);
		return `<pre>${escapeHtml(block.source)}</pre>`;
	}
}

/** The text as HTML when it holds an element or a declaration, sanitised; else escaped. */
export function renderHtml(text: string): string {
	if (!hasHtmlElement(text)) return `<pre>${escapeHtml(text)}</pre>`;
	try {
		return sanitizeHtml(text);
	} catch (error) {
		console.warn('[field-preview] HTML sanitize failed, falling back to escaped:', error);
		return `<pre>${escapeHtml(text)}</pre>`;
	}
}
