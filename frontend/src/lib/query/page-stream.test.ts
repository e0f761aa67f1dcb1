import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { streamTablePage, STREAM_TIMEOUT_MESSAGE, type PageStreamHooks } from './page-stream';

type Sent = { onEvent: { onmessage: (m: unknown) => void }; options: Record<string, unknown>; query: string };

/** A started stream with its channel, a hand-driven frame clock and what the view was shown. */
function start(hooks: Partial<PageStreamHooks> = {}, answer: () => unknown = () => new Promise(() => {})) {
	let sent: Sent | null = null;
	const fake = installFakeBridge({
		db_queries_execute_stream: (args) => {
			sent = args as unknown as Sent;
			return answer();
		}
	});
	const frames: Array<() => void> = [];
	const shown: Array<{ fields: string[]; rows: readonly unknown[][] }> = [];
	const stream = streamTablePage('c1', 'SELECT * FROM t LIMIT 500', { queryId: 'data-t1-1', tabId: 't1' }, {
		isStale: () => false,
		onRows: (columns, rows) => shown.push({ fields: columns.map((c) => c.field), rows }),
		frame: (cb) => frames.push(cb),
		...hooks
	});
	const send = (...messages: unknown[]) => {
		for (const m of messages) sent!.onEvent.onmessage(m);
	};
	const nextFrame = () => frames.splice(0).forEach((cb) => cb());
	return { fake, stream, send, nextFrame, frames, shown, sent: () => sent! };
}

const meta = (columns = [{ name: 'id', type: 'int4' }, { name: 'name', type: 'text' }]) => ({ type: 'meta', data: { columns } });
const rowsOf = (from: number, to: number) => ({
	type: 'rows',
	data: {
		rows: Array.from({ length: to - from }, (_, i) => [from + i, `n${from + i}`]),
		rowKeys: Array.from({ length: to - from }, (_, i) => String(from + i))
	}
});

afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

describe('a table page read through the stream', () => {
	it('shows the rows so far at most once a frame and resolves with the whole page', async () => {
		const s = start();
		expect(s.fake.invoke).toHaveBeenCalledWith('db_queries_execute_stream', expect.objectContaining({ connectionId: 'c1' }));
		expect(s.sent().options).toMatchObject({ queryId: 'data-t1-1', tabId: 't1', saveToHistory: false, userAuthored: false });
		s.send(meta(), rowsOf(0, 3), rowsOf(3, 5));
		expect(s.shown).toHaveLength(0);
		expect(s.frames).toHaveLength(1);
		s.nextFrame();
		expect(s.shown).toHaveLength(1);
		expect(s.shown[0]!.fields).toEqual(['id', 'name']);
		expect(s.shown[0]!.rows.map((r) => r[0])).toEqual([0, 1, 2, 3, 4]);
		// A frame without new rows shows nothing again.
		s.nextFrame();
		expect(s.shown).toHaveLength(1);
		s.send(rowsOf(5, 7));
		s.nextFrame();
		expect(s.shown).toHaveLength(2);
		expect(s.shown[1]!.rows).toHaveLength(7);
		// Each showing is a list of its own: the view may keep it.
		expect(s.shown[0]!.rows).toHaveLength(5);
		s.send(rowsOf(7, 8), { type: 'done', data: { totalStreamed: 8, elapsedMs: 12 } });
		const page = await s.stream.result;
		expect(page.grid.rows.map((r) => r[0])).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
		expect(page.grid.rowKeys).toEqual(['0', '1', '2', '3', '4', '5', '6', '7']);
		expect(page.result).toMatchObject({ totalRows: 8, rowsInPage: 8, executionTime: 12 });
		// Frames queued before the end show nothing after it.
		s.nextFrame();
		expect(s.shown).toHaveLength(2);
	});

	it('puts messages the shell hands out of order back in sequence', async () => {
		const s = start();
		s.send(
			{ index: 2, message: rowsOf(2, 4) },
			{ index: 0, message: meta() },
			{ index: 3, message: { type: 'done', data: { totalStreamed: 4, elapsedMs: 1 } } },
			{ index: 1, message: rowsOf(0, 2) }
		);
		const page = await s.stream.result;
		expect(page.grid.rows.map((r) => r[0])).toEqual([0, 1, 2, 3]);
	});

	it('turns bytes cells into hex once, and keeps digits sent as text exactly', async () => {
		const s = start();
		s.send(meta([{ name: 'b', type: 'bytea' }, { name: 'big', type: 'int8' }] as never));
		s.send({ type: 'rows', data: { rows: [['AAH/', '9007199254740993']], rowKeys: ['0'] } });
		s.nextFrame();
		s.send({ type: 'done', data: { totalStreamed: 1, elapsedMs: 1 } });
		const page = await s.stream.result;
		expect(s.shown[0]!.rows[0]).toEqual(['\\x0001ff', '9007199254740993']);
		expect(page.grid.rows[0]).toEqual(['\\x0001ff', '9007199254740993']);
		expect(page.grid.columns.map((c) => !!c.bytes)).toEqual([true, false]);
	});

	it('resolves an empty page with its columns', async () => {
		const s = start();
		s.send(meta(), { type: 'rows', data: { rows: [], rowKeys: [] } }, { type: 'done', data: { totalStreamed: 0, elapsedMs: 0 } });
		const page = await s.stream.result;
		expect(page.grid.columns.map((c) => c.field)).toEqual(['id', 'name']);
		expect(page.grid.rows).toEqual([]);
		expect(s.shown).toHaveLength(0);
	});

	it.each([
		['the message', { code: 'QUERY_001', message: 'relation "t" does not exist' }, { code: 'QUERY_001', message: 'relation "t" does not exist' }],
		['the code when the message is empty', { code: 'QUERY_002', message: '' }, { code: 'QUERY_002', message: 'QUERY_002' }]
	])('fails with %s of an error message, the rows before it shown no more', async (_what, data, expected) => {
		const s = start();
		s.send(meta(), rowsOf(0, 2), { type: 'error', data });
		await expect(s.stream.result).rejects.toEqual(expected);
		s.nextFrame();
		expect(s.shown).toHaveLength(0);
	});

	it('fails with "cancelled" once the view moved on, and ignores what follows', async () => {
		let stale = false;
		const s = start({ isStale: () => stale });
		s.send(meta(), rowsOf(0, 2));
		stale = true;
		s.nextFrame();
		await expect(s.stream.result).rejects.toThrow('cancelled');
		expect(s.shown).toHaveLength(0);
		s.send(rowsOf(2, 4), { type: 'done', data: {} });
		s.nextFrame();
		expect(s.shown).toHaveLength(0);
	});

	it('fails with "cancelled" when closed', async () => {
		const s = start();
		s.send(meta());
		s.stream.close();
		await expect(s.stream.result).rejects.toThrow('cancelled');
	});

	it('fails with the command\'s own refusal', async () => {
		const s = start({}, () => Promise.reject({ code: 'VALID_001', message: 'streaming execute requires options.queryId' }));
		await expect(s.stream.result).rejects.toMatchObject({ code: 'VALID_001' });
	});

	it('fails when the command answers and the last message never comes', async () => {
		vi.useFakeTimers();
		const s = start({ lastMessageGraceMs: 1000 }, () => Promise.resolve(null));
		s.send(meta(), rowsOf(0, 1));
		const failed = expect(s.stream.result).rejects.toMatchObject({ code: 'SYS_009' });
		await vi.advanceTimersByTimeAsync(1001);
		await failed;
	});

	it('times out only after a silence, however long the rows keep coming', async () => {
		vi.useFakeTimers();
		const s = start({ idleTimeoutMs: 1000 });
		s.send(meta());
		for (let i = 0; i < 5; i++) {
			await vi.advanceTimersByTimeAsync(800);
			s.send(rowsOf(i, i + 1));
		}
		const failed = expect(s.stream.result).rejects.toThrow(STREAM_TIMEOUT_MESSAGE);
		await vi.advanceTimersByTimeAsync(1001);
		await failed;
	});

	it('refuses a load without a tab id', () => {
		installFakeBridge({});
		expect(() => streamTablePage('c1', 'SELECT 1', { queryId: 'q', tabId: '' }, { isStale: () => false, onRows: () => {} })).toThrow(
			'Streaming load requires a tabId for buffer routing'
		);
	});
});
