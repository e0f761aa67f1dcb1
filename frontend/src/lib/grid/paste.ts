/**
 * Pasting into the grid: clipboard text read as tab-separated cells (the form
 * the grid copies, and a spreadsheet's), placed over the cells shown from a
 * starting cell. Values become pending edits; nothing reaches the server until
 * the user commits.
 */

/** A pasted cell: text, or null for SQL NULL. */
export type PastedValue = string | null;

// The grid notes what it last put on the clipboard. A single cell is copied as
// its bare value, which tab-separated text cannot tell from NULL or from several
// lines; copies of rows and ranges start with a line of column headers. Pasting
// that same text gives back the one value, or the cells without the headers.
let lastCopy: { text: string; single: true; value: PastedValue } | { text: string; single: false } | null = null;

/** Notes a one-cell copy: `text` is what went to the clipboard, `value` the cell (null for NULL). */
export function noteCellCopy(text: string, value: unknown): void {
	lastCopy = { text, single: true, value: value === null || value === undefined ? null : text };
}

/** Notes a copy of rows or a range: tab-separated text whose first line is the headers. */
export function noteTableCopy(text: string): void {
	lastCopy = { text, single: false };
}

/** Clipboard text as the cells to paste: the grid's own last copy as it was, other text read as tab-separated. */
export function pastedCells(text: string): PastedValue[][] {
	if (lastCopy?.text === text) return lastCopy.single ? [[lastCopy.value]] : parseTsv(text).slice(1);
	return parseTsv(text);
}

/**
 * Tab-separated text as rows of cells. A field starting with a double quote runs
 * to the closing quote (tabs and line breaks inside are its own, "" is one quote);
 * the bare word NULL is SQL NULL, a quoted "NULL" the text. One final line break
 * ends the text rather than starting an empty row; "\r\n" counts as one break.
 */
export function parseTsv(text: string): PastedValue[][] {
	const rows: PastedValue[][] = [];
	if (text === '') return rows;
	let row: PastedValue[] = [];
	let i = 0;
	const n = text.length;
	for (;;) {
		let value: PastedValue;
		if (text[i] === '"') {
			let out = '';
			i++;
			for (;;) {
				const q = text.indexOf('"', i);
				if (q < 0) {
					// No closing quote: the rest is the field's.
					out += text.slice(i);
					i = n;
					break;
				}
				out += text.slice(i, q);
				if (text[q + 1] === '"') {
					out += '"';
					i = q + 2;
				} else {
					i = q + 1;
					break;
				}
			}
			// Anything between the closing quote and the next separator stays with the field.
			let end = i;
			while (end < n && text[end] !== '\t' && text[end] !== '\n' && text[end] !== '\r') end++;
			value = out + text.slice(i, end);
			i = end;
		} else {
			let end = i;
			while (end < n && text[end] !== '\t' && text[end] !== '\n' && text[end] !== '\r') end++;
			const raw = text.slice(i, end);
			value = raw === 'NULL' ? null : raw;
			i = end;
		}
		row.push(value);
		if (i >= n) {
			rows.push(row);
			break;
		}
		if (text[i] === '\t') {
			i++;
			continue;
		}
		// A line break: "\r\n", "\n" or a lone "\r".
		i += text[i] === '\r' && text[i + 1] === '\n' ? 2 : 1;
		rows.push(row);
		row = [];
		if (i >= n) break;
	}
	return rows;
}

export interface PastePlacement {
	/** Cells to set: row and column positions in the grid as shown. */
	cells: Array<{ row: number; col: number; value: PastedValue }>;
	/** Pasted values that fell outside the grid's rows or columns and were left out. */
	outside: number;
}

/**
 * Where pasted cells go. One value over a selection of several cells fills each of
 * them; otherwise the block is laid from `start` rightwards and downwards, and what
 * runs past the last row or column is left out (a paste never adds rows).
 */
export function placePaste(
	pasted: PastedValue[][],
	start: { row: number; col: number },
	size: { rows: number; cols: number },
	selected: ReadonlyArray<{ row: number; col: number }> = []
): PastePlacement {
	if (pasted.length === 1 && pasted[0]!.length === 1 && selected.length > 1) {
		const value = pasted[0]![0]!;
		return { cells: selected.map(({ row, col }) => ({ row, col, value })), outside: 0 };
	}
	const cells: PastePlacement['cells'] = [];
	let outside = 0;
	pasted.forEach((line, dr) => {
		line.forEach((value, dc) => {
			const row = start.row + dr;
			const col = start.col + dc;
			if (row < size.rows && col < size.cols) cells.push({ row, col, value });
			else outside++;
		});
	});
	return { cells, outside };
}

/** `outside`: the values not set, whatever kept them out. */
export function pastedMessage(n: number, outside: number, saveKeys: string): string {
	const done = n === 1 ? 'Pasted 1 cell.' : `Pasted ${n} cells.`;
	const left = outside > 0 ? ` ${outside} value${outside === 1 ? '' : 's'} left out (read-only column, deleted row or past the last row or column).` : '';
	return `${done}${left} Press ${saveKeys} to commit.`;
}
