/**
 * Streams a read's whole answer into the core, which keeps its rows (see
 * kept-rows): the page hears the columns, then how many rows can be read,
 * then the end. Used where an answer may be of any size.
 */
import { createOrderedChannel, type OrderedChannel } from '$lib/client/channel';
import { invokeQuiet } from '$lib/client/invoke';
import { normalizeError } from '$lib/client/errors';
import { KeptRows, type CutCell } from '$lib/grid/kept-rows.svelte';
import { base64ToHex } from '$lib/grid/cell-values';
import { toGridColumn, type GridColumn, type ResultColumnLike } from '$lib/grid/grid-model';
import type { ExecuteOptions } from '$lib/services/query-service';

export type KeptStreamMessage =
	| { type: 'meta'; data: { columns: ResultColumnLike[]; resultId?: string; autoLimitApplied?: number | null } }
	| { type: 'rows'; data: { stored?: number } }
	| { type: 'done'; data: { totalStreamed: number; elapsedMs: number; autoLimitApplied?: number } }
	| { type: 'error'; data: { code: string; message: string } };

export interface KeptStreamOptions {
	/** A stream that sends nothing for this long fails with STREAM_TIMEOUT_MESSAGE (SYS_009); none by default. */
	idleTimeoutMs?: number;
}

export const STREAM_TIMEOUT_MESSAGE = 'Request timeout - server not responding';

export interface KeptStreamHandlers {
	/** The columns are known and the rows can be read as they come. */
	onStart(columns: GridColumn[], rows: KeptRows): void;
	/** More rows can be read: `count` in all. */
	onRows?(count: number): void;
	onDone(total: number, elapsedMs: number): void;
	/** A failure (a cancel is one, code QUERY_002); rows read before it stay readable. */
	onError(code: string, message: string): void;
}

/** Bytes columns' cells from Base64 (as the core sends them) to the hex text the grid edits. */
function hexShape(columns: GridColumn[]): ((rows: unknown[][]) => unknown[][]) | undefined {
	const at = columns.flatMap((c, i) => (c.bytes ? [i] : []));
	if (at.length === 0) return undefined;
	return (rows) =>
		rows.map((row) => {
			const copy = [...row];
			for (const i of at) if (typeof copy[i] === 'string') copy[i] = base64ToHex(copy[i] as string) ?? copy[i];
			return copy;
		});
}

/** One value of a bytes column as hex: a preview's whole groups of four Base64 characters. */
function hexValue(columns: GridColumn[]) {
	return (column: number, value: unknown): unknown => {
		if (!columns[column]?.bytes || typeof value !== 'string') return value;
		return base64ToHex(value.slice(0, value.length - (value.length % 4))) ?? value;
	};
}

/** The kept rows of a result, their cells as the grid holds them (bytes as hex). */
export function keptRowsOf(resultId: string, columns: GridColumn[]): KeptRows {
	return new KeptRows(resultId, { shape: hexShape(columns), shapeValue: hexValue(columns) });
}

/** The kept rows of an answer of db_queries_execute that kept them (it carries `resultId`), else null. */
export function keptAnswerOf(
	result: { resultId?: string; totalRows?: number; rows?: unknown[]; cut?: CutCell[] },
	columns: GridColumn[]
): KeptRows | null {
	if (!result.resultId) return null;
	const rows = keptRowsOf(result.resultId, columns);
	const total = result.totalRows ?? 0;
	rows.grow(total);
	rows.seed({ rows: (result.rows ?? []) as unknown[][], offset: 0, total, cut: result.cut });
	return rows;
}

export interface KeptStream {
	/** Resolves when the command has answered (after "done" or the error). */
	finished: Promise<void>;
	/** Stops listening; the rows stay until their KeptRows is closed. */
	close(): void;
}

export function streamKept(
	connectionId: string,
	query: string,
	options: ExecuteOptions & { queryId: string },
	handlers: KeptStreamHandlers,
	settings: KeptStreamOptions = {}
): KeptStream {
	let rows: KeptRows | null = null;
	let ended = false;
	let idle: ReturnType<typeof setTimeout> | undefined;
	const end = () => {
		ended = true;
		clearTimeout(idle);
	};
	const armIdle = () => {
		if (!settings.idleTimeoutMs) return;
		clearTimeout(idle);
		idle = setTimeout(() => {
			if (ended) return;
			end();
			stream.close();
			handlers.onError('SYS_009', STREAM_TIMEOUT_MESSAGE);
		}, settings.idleTimeoutMs);
	};
	armIdle();
	const stream: OrderedChannel<KeptStreamMessage> = createOrderedChannel<KeptStreamMessage>(
		(message) => {
			if (ended) return;
			armIdle();
			if (message.type === 'meta') {
				const columns = (message.data.columns ?? []).map(toGridColumn);
				if (!message.data.resultId) {
					end();
					handlers.onError('SYS_009', 'The answer was not kept');
					return;
				}
				rows = keptRowsOf(message.data.resultId, columns);
				handlers.onStart(columns, rows);
			} else if (message.type === 'rows') {
				if (typeof message.data.stored === 'number') {
					// The first rows are read at once, so that the grid draws them with their values
					// rather than empty and again a frame later.
					const first = rows?.count === 0;
					rows?.grow(message.data.stored);
					if (first) rows?.prefetch(0);
					handlers.onRows?.(message.data.stored);
				}
			} else if (message.type === 'done') {
				end();
				handlers.onDone(message.data.totalStreamed, message.data.elapsedMs);
			} else if (message.type === 'error') {
				end();
				handlers.onError(message.data.code, message.data.message);
			}
		},
		(message) => message.type === 'done' || message.type === 'error'
	);
	const finished = invokeQuiet('db_queries_execute_stream', {
		connectionId,
		query,
		keepRows: true,
		onEvent: stream.channel,
		options: { saveToHistory: false, userAuthored: true, ...options }
	}).then(
		() => undefined,
		(error) => {
			if (ended) return;
			end();
			const e = normalizeError(error);
			handlers.onError(e.code ?? 'SYS_009', e.message);
		}
	);
	return {
		finished,
		close: () => {
			end();
			stream.close();
		}
	};
}
