import { afterEach, describe, expect, it, vi } from 'vitest';
import { COLLECT_AFTER_MS, collectGarbageSoon } from './shell';

function withBridge(invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>) {
	vi.stubGlobal('window', { __KORVANEST__: { invoke, listen: async () => () => {}, Channel: class {} } });
}

afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('collectGarbageSoon', () => {
	it('asks the window once for a burst of releases, once the views that let go are gone', async () => {
		vi.useFakeTimers();
		const invoke = vi.fn(async () => 0);
		withBridge(invoke);
		collectGarbageSoon();
		collectGarbageSoon();
		collectGarbageSoon();
		await vi.advanceTimersByTimeAsync(COLLECT_AFTER_MS - 1);
		expect(invoke).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		expect(invoke.mock.calls).toEqual([['plugin:window|collect_garbage', { label: 'main' }]]);
		// A later release asks again (the shell decides whether it runs now).
		collectGarbageSoon();
		await vi.runAllTimersAsync();
		expect(invoke).toHaveBeenCalledTimes(2);
	});

	it('asks nothing outside the shell, and a shell that refuses is no failure of the page', async () => {
		vi.useFakeTimers();
		collectGarbageSoon();
		await vi.runAllTimersAsync();
		const invoke = vi.fn(async () => {
			throw 'Command plugin:window|collect_garbage not found';
		});
		withBridge(invoke);
		collectGarbageSoon();
		await vi.runAllTimersAsync();
		expect(invoke).toHaveBeenCalledTimes(1);
	});
});
