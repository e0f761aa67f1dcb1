/**
 * Markdown and HTML of a field, made safe to show: no scripts, event
 * handlers, style attributes, frames, forms or embedded objects, and nothing
 * fetched from elsewhere (images and media only from data: addresses). Links
 * keep their address in data-href and open only through the shell's opener.
 */
import DOMPurify from 'dompurify';
import { marked } from 'marked';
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

export function sanitizeHtml(html: string): string {
	// Without a DOM to sanitise in, nothing is rendered: the caller shows the escaped text.
	if (!DOMPurify.isSupported) throw new Error('no DOM to sanitise in');
	return purifier().sanitize(html, {
		FORBID_TAGS,
		FORBID_ATTR: ['style', 'srcdoc', 'ping', 'xlink:href'],
		ALLOW_DATA_ATTR: false,
		ALLOW_UNKNOWN_PROTOCOLS: false
	}) as string;
}

/** GitHub-flavoured markdown with line breaks, sanitised; the escaped text when it cannot be rendered. */
export function renderMarkdown(text: string): string {
	try {
		return sanitizeHtml(marked.parse(text, { gfm: true, breaks: true, async: false }) as string);
	} catch (error) {
		console.warn('[field-preview] markdown parse failed, rendering as plain text:', error);
		return `<pre>${escapeHtml(text)}</pre>`;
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
