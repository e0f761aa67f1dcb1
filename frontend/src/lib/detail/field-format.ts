/**
 * The detail panel's field texts: kinds, list values, what an edit commits,
 * and the field viewer's formats. Rendering to HTML (markdown, html) lives in
 * render.ts, which needs a DOM for its sanitiser.
 */
import { isLargeValue, sizeText } from '$lib/grid/large-value';

export type FieldKind = 'numeric' | 'boolean' | 'date' | 'json' | 'binary' | 'text';
export type ViewFormat = 'formatted' | 'json' | 'markdown' | 'html' | 'text' | 'raw';
export const VIEW_FORMATS: ViewFormat[] = ['formatted', 'json', 'markdown', 'html', 'text', 'raw'];

export function fieldKind(type: string | null | undefined): FieldKind {
	const t = (type ?? '').toLowerCase();
	if (/int|numeric|decimal|float|double/.test(t)) return 'numeric';
	if (t.includes('bool')) return 'boolean';
	if (t.includes('date') || t.includes('time')) return 'date';
	if (t.includes('json') || t.includes('array') || t.includes('object')) return 'json';
	if (t.includes('blob') || t.includes('binary') || t.includes('bytea')) return 'binary';
	return 'text';
}

const isObject = (v: unknown): v is object => typeof v === 'object' && v !== null && !(v instanceof Uint8Array);
const pretty = (v: unknown) => JSON.stringify(v, null, 2);

/** The value as the field list shows it. */
export function listValueText(value: unknown, type: string): string {
	if (value === null) return 'NULL';
	if (value === undefined) return 'undefined';
	if (isLargeValue(value)) return `${value.preview}… (${sizeText(value.bytes)}, reading the whole value)`;
	if (fieldKind(type) === 'binary') {
		const bytes = value instanceof Uint8Array ? value.length : typeof value === 'string' ? hexByteCount(value) : null;
		if (bytes !== null) return `Binary data (${bytes} bytes)`;
	}
	if (typeof value === 'boolean') return value ? 'true' : 'false';
	if (isObject(value)) return pretty(value);
	return String(value);
}

function hexByteCount(text: string): number {
	const hex = text.startsWith('\\x') ? text.slice(2) : text;
	return /^[0-9a-f]*$/i.test(hex) && hex.length % 2 === 0 ? hex.length / 2 : text.length;
}

/** "Copy Value": "NULL" for null, "undefined" when missing, pretty JSON for objects. */
export function copyValueText(value: unknown): string {
	if (value === null) return 'NULL';
	if (value === undefined) return 'undefined';
	if (isObject(value)) return pretty(value);
	return String(value);
}

/** The text an edit starts from: objects as pretty JSON, everything else as text. */
export function editStartText(value: unknown): string {
	if (value === null || value === undefined) return '';
	return isObject(value) ? pretty(value) : String(value);
}

function looksLikeJson(text: string): boolean {
	const t = text.trim();
	return (t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'));
}

/**
 * What an edit of the panel commits. Typed text is committed as typed: a JSON
 * column of a SQL table is parsed by the database itself, every digit kept.
 * Only a document field that held an object or array (or is typed as one)
 * becomes a JSON value, and only when the text parses; otherwise the text.
 */
export function editedFieldValue(text: string, original: unknown, type: string, documentEngine: boolean): unknown {
	if (!documentEngine) return text;
	const structured = isObject(original) || /object|array|document/i.test(type);
	if (!structured || !looksLikeJson(text)) return text;
	try {
		return JSON.parse(text);
	} catch {
		return text;
	}
}

/** Whether an edited value differs from where the edit started. */
export function editChanged(committed: unknown, original: unknown): boolean {
	// An edit left empty on a NULL sets nothing.
	if (typeof committed === 'string') return committed !== editStartText(original) || (committed !== '' && (original === null || original === undefined));
	return JSON.stringify(committed) !== JSON.stringify(original);
}

/** The format memory's key: the type in lower case, parenthesised parts removed, its first word. */
export function formatMemoryKey(type: string): string {
	return type.toLowerCase().replace(/\([^)]*\)/g, '').trim().split(/\s+/)[0] ?? '';
}

const SQL_WORDS = /\b(SELECT|FROM|WHERE|INSERT|UPDATE|DELETE|CREATE|ALTER|DROP)\b/;
const MARKDOWN = /(^|\n)\s{0,3}(#{1,6}\s|```|[-*+]\s|\d+\.\s)|\*\*[^*\n]+\*\*/;
const HTML_ELEMENT = /<([a-z][a-z0-9-]*)(\s[^<>]*)?\/?>|<!doctype/i;

/** The first format of a value no format was remembered for. */
export function guessFormat(value: unknown): ViewFormat {
	if (isObject(value)) return 'json';
	if (typeof value !== 'string') return 'formatted';
	if (looksLikeJson(value)) {
		try {
			JSON.parse(value);
			return 'json';
		} catch {
			// not JSON after all
		}
	}
	if (MARKDOWN.test(value)) return 'markdown';
	if (SQL_WORDS.test(value)) return 'formatted';
	if (HTML_ELEMENT.test(value)) return 'html';
	if (/^https?:\/\//i.test(value)) return 'text';
	return 'formatted';
}

export function hasHtmlElement(text: string): boolean {
	return HTML_ELEMENT.test(text);
}

function parsedJson(text: string): { ok: true; value: unknown } | { ok: false } {
	if (!looksLikeJson(text)) return { ok: false };
	try {
		return { ok: true, value: JSON.parse(text) };
	} catch {
		return { ok: false };
	}
}

function keyValueLines(value: unknown): string {
	if (Array.isArray(value)) return value.map((v, i) => `[${i}]: ${isObject(v) ? pretty(v) : String(v)}`).join('\n');
	if (isObject(value))
		return Object.entries(value)
			.map(([k, v]) => `${k}: ${isObject(v) ? pretty(v).replace(/\n/g, '\n  ') : String(v)}`)
			.join('\n');
	return String(value);
}

/**
 * The viewer's text in a plain format (formatted, json, text, raw) and the
 * source text handed to the renderer for markdown and html.
 */
export function formatText(value: unknown, format: ViewFormat, type: string): string {
	if (value === null) return format === 'json' ? 'null' : 'NULL';
	if (value === undefined) return 'undefined';
	if (isObject(value)) {
		if (format === 'json') return pretty(value);
		if (format === 'formatted') return keyValueLines(value);
		if (format === 'markdown') return '```json\n' + pretty(value) + '\n```';
		if (format === 'html') return pretty(value);
		return JSON.stringify(value);
	}
	const text = String(value);
	if (format === 'json') {
		const parsed = parsedJson(text);
		return parsed.ok ? pretty(parsed.value) : text;
	}
	if (format === 'formatted') {
		const parsed = parsedJson(text);
		if (parsed.ok) return keyValueLines(parsed.value);
		const kind = fieldKind(type);
		if (kind === 'date') {
			const at = new Date(text);
			if (!Number.isNaN(at.getTime())) return at.toLocaleString();
		}
		if (kind === 'numeric' && /int|numeric/i.test(type) && text.trim() !== '' && Number.isFinite(Number(text))) {
			// Beyond the exact range of a double the digits are shown as they stand.
			const n = Number(text);
			if (Number.isSafeInteger(n) || !/^-?\d+$/.test(text.trim())) return n.toLocaleString();
		}
		return text;
	}
	return text;
}

const DOWNLOAD: Record<ViewFormat, { ext: string; mime: string }> = {
	json: { ext: 'json', mime: 'application/json' },
	markdown: { ext: 'md', mime: 'text/markdown' },
	html: { ext: 'html', mime: 'text/html' },
	formatted: { ext: 'txt', mime: 'text/plain' },
	text: { ext: 'txt', mime: 'text/plain' },
	raw: { ext: 'txt', mime: 'text/plain' }
};

/** "Download": the field name reduced to letters, digits and underscores in lower case. */
export function downloadFile(field: string, format: ViewFormat): { name: string; mime: string; ext: string } {
	const base = field.toLowerCase().replace(/[^a-z0-9_]/g, '') || 'field';
	const { ext, mime } = DOWNLOAD[format];
	return { name: `${base}.${ext}`, mime, ext };
}
