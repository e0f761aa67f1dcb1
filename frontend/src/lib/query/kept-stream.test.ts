import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { streamKept, type KeptStreamHandlers } from './kept-stream';

type Sent = { onEvent: { onmessage: (m: unknown) => void }; options: Record<string, unknown>; keepRows: boolean };

function start(answer: (sent: Sent) => unknown) {
	let sent: Sent | null = null;
	installFakeBridge({
		db_queries_execute_stream: (args) => {
			sent = args as unknown as Sent;
			return answer(sent);
		}
	});
	const handlers: KeptStreamHandlers = { onStart: vi.fn(), onDone: vi.fn(), onError: vi.fn() };
	const stream = streamKept('c1', 'SELECT * FROM t', { queryId: 'q1', sessionId: 'session-t1', tabId: 't1' }, handlers);
	return { stream, handlers, sent: () => sent! };
}

afterEach(() => vi.unstubAllGlobals());

describe('a whole answer kept in the core', () => {
	it("names the tab's session, so that the core can send the statement there", async () => {
		const s = start(() => null);
		await s.stream.finished;
		expect(s.sent().keepRows).toBe(true);
		expect(s.sent().options).toMatchObject({ queryId: 'q1', sessionId: 'session-t1', userAuthored: true });
	});

	it("passes the core's refusal on as RES_003 before any rows, which the tab answers by running it in the session", async () => {
		const s = start(() =>
			Promise.reject({ code: 'RES_003', message: "The query tab's session holds a transaction or a connection of its own" })
		);
		await s.stream.finished;
		expect(s.handlers.onStart).not.toHaveBeenCalled();
		expect(s.handlers.onError).toHaveBeenCalledWith('RES_003', expect.stringContaining('session'));
		expect(s.handlers.onError).toHaveBeenCalledTimes(1);
	});
});
