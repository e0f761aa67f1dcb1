/**
 * A cell the core kept and gave the grid as a preview: the first characters
 * of its value and the value's size. The whole value is read on demand, in
 * pieces (`db_results_cell`), for what needs all of it: the detail panel,
 * a copy, an edit. The page never holds a large value for the grid's sake.
 */
import { invokeQuiet } from '$lib/client/invoke';

export interface CellPiece {
	value?: unknown;
	text?: string;
	next?: number | null;
	bytes?: number;
	string?: boolean;
}

export type ReadCell = (resultId: string, row: number, column: number, from: number) => Promise<CellPiece>;

const readFromCore: ReadCell = (resultId, row, column, from) =>
	invokeQuiet<CellPiece>('db_results_cell', { resultId, row, column, from });

export class LargeValue {
	constructor(
		/** The value's first characters (of its JSON text when it is no text). */
		readonly preview: string,
		/** The size of the whole value's text, in bytes. */
		readonly bytes: number,
		/** The value is a text; else a JSON value (a document, an array). */
		readonly isText: boolean,
		private readonly read: () => Promise<unknown>
	) {}

	/** The whole value, as a cell of the answer would hold it. */
	whole(): Promise<unknown> {
		return this.read();
	}

	/** What the grid shows. */
	toString(): string {
		return `${this.preview}…`;
	}
}

export function isLargeValue(value: unknown): value is LargeValue {
	return value instanceof LargeValue;
}

/** A kept cell read whole, piece by piece; `shape` turns it into the grid's form (bytes as hex). */
export async function readWholeCell(
	resultId: string,
	row: number,
	column: number,
	read: ReadCell = readFromCore
): Promise<unknown> {
	let piece = await read(resultId, row, column, 0);
	if ('value' in piece) return piece.value;
	const isText = piece.string !== false;
	const parts: string[] = [piece.text ?? ''];
	while (typeof piece.next === 'number') {
		piece = await read(resultId, row, column, piece.next);
		parts.push(piece.text ?? '');
	}
	const text = parts.join('');
	return isText ? text : JSON.parse(text);
}

/** `bytes` as the size shown beside a preview: "1.5 MB". */
export function sizeText(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	const units = ['KB', 'MB', 'GB'];
	let value = bytes / 1024;
	let unit = 0;
	while (value >= 1024 && unit < units.length - 1) {
		value /= 1024;
		unit++;
	}
	return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

/** The rows with every large value read whole (for a copy of them). */
export async function wholeRows(rows: unknown[][]): Promise<unknown[][]> {
	if (!rows.some((row) => row.some(isLargeValue))) return rows;
	return Promise.all(rows.map(async (row) => (row.some(isLargeValue) ? Promise.all(row.map(wholeValue)) : row)));
}

/** The value itself, read whole when the grid holds only its preview. */
export async function wholeValue(value: unknown): Promise<unknown> {
	return isLargeValue(value) ? value.whole() : value;
}
