/**
 * Cell values that plain text inputs would damage: bytes (BLOB, bytea) and
 * texts with line breaks.
 *
 * The back end sends bytes as Base64 text; the grid holds and shows them as
 * "\x" and lower-case hex digits, edits them as hex, and binds them as bytes
 * (a parameter of type "bytes"), so they are never written back as text.
 *
 * A textarea turns every CR and CRLF into LF, so the multi-line editor shows
 * each CR as a visible mark and puts it back on save: what was not edited
 * comes back byte for byte.
 */

const BYTES_TYPE = /^\s*(bytea|blob)\b/i;

/** Whether a declared column type holds bytes. */
export function isBytesType(type: string | null | undefined): boolean {
	return !!type && BYTES_TYPE.test(type);
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const HEX_BYTES = /^\\x(?:[0-9a-fA-F]{2})*$/;

/** "\x…" hex text of Base64 text; null when the text is not Base64. */
export function base64ToHex(text: string): string | null {
	if (!BASE64.test(text)) return null;
	const raw = atob(text);
	let out = '\\x';
	for (let i = 0; i < raw.length; i++) out += raw.charCodeAt(i).toString(16).padStart(2, '0');
	return out;
}

/** Whether a text is bytes as the grid writes them: "\x" and pairs of hex digits. */
export function isHexBytes(value: unknown): value is string {
	return typeof value === 'string' && HEX_BYTES.test(value);
}

/** What the user typed into a bytes cell, as "\x…" hex text; null when it is not hex. Spaces are ignored. */
export function normalizeHexInput(text: string): string | null {
	const compact = text.replace(/\s+/g, '');
	const digits = /^\\x/i.test(compact) ? compact.slice(2) : /^0x/i.test(compact) ? compact.slice(2) : compact;
	if (!/^(?:[0-9a-fA-F]{2})*$/.test(digits)) return null;
	return `\\x${digits.toLowerCase()}`;
}

// --- line breaks ----------------------------------------------------------------------------------

/** Shown in place of a carriage return in the multi-line editor. */
export const CR_MARK = '\u240d';

/** Whether a value needs the multi-line editor (it holds a line break). */
export function isMultiline(text: string): boolean {
	return /[\r\n]/.test(text);
}

/**
 * Text for the multi-line editor: every CR becomes the mark (a CRLF shows the
 * mark at the end of its line). Null when the text already holds the mark
 * itself, since it could not be told apart then.
 */
export function toMultilineEditor(text: string): string | null {
	if (text.includes(CR_MARK) && text.includes('\r')) return null;
	return text.replaceAll('\r', CR_MARK);
}

/** The value of the multi-line editor's text: each mark back to a CR. */
export function fromMultilineEditor(text: string, original: string): string {
	// A text that held the mark and no CR keeps its marks as they are.
	if (original.includes(CR_MARK) && !original.includes('\r')) return text;
	return text.replaceAll(CR_MARK, '\r');
}
