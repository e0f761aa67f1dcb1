import { describe, expect, it, vi } from 'vitest';
import type { Component } from 'svelte';
import { LazyComponent, whenIdle } from './lazy.svelte';

const Fake = (() => {}) as unknown as Component;

describe('LazyComponent', () => {
	it('fetches the module once for every caller and then holds the component', async () => {
		const importer = vi.fn(async () => ({ default: Fake }));
		const lazy = new LazyComponent(importer, 'settings');
		expect(lazy.component).toBeNull();
		const [a, b] = await Promise.all([lazy.load(), lazy.load()]);
		await lazy.load();
		expect(importer).toHaveBeenCalledTimes(1);
		expect(a).toBe(Fake);
		expect(b).toBe(Fake);
		expect(lazy.component).toBe(Fake);
	});

	it('forgets a failed fetch so the next opening tries again', async () => {
		const importer = vi
			.fn<() => Promise<{ default: Component }>>()
			.mockRejectedValueOnce(new TypeError('Importing a module script failed.'))
			.mockResolvedValueOnce({ default: Fake });
		const lazy = new LazyComponent(importer, 'settings');
		await expect(lazy.load()).rejects.toThrow('Importing a module script failed.');
		expect(lazy.component).toBeNull();
		await expect(lazy.load()).resolves.toBe(Fake);
		expect(importer).toHaveBeenCalledTimes(2);
	});
});

describe('whenIdle', () => {
	it('waits for the idle callback, with the timeout as the latest moment', () => {
		const calls: Array<{ timeout?: number }> = [];
		let idle: (() => void) | undefined;
		vi.stubGlobal('requestIdleCallback', (fn: () => void, options: { timeout?: number }) => {
			idle = fn;
			calls.push(options);
			return 1;
		});
		try {
			const work = vi.fn();
			whenIdle(work, 3000);
			expect(work).not.toHaveBeenCalled();
			idle?.();
			expect(work).toHaveBeenCalledOnce();
			expect(calls).toEqual([{ timeout: 3000 }]);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it('falls back to a timer where the page has no idle callback', () => {
		vi.useFakeTimers();
		const saved = globalThis.requestIdleCallback;
		// @ts-expect-error: removed for this case
		delete globalThis.requestIdleCallback;
		try {
			const work = vi.fn();
			whenIdle(work);
			expect(work).not.toHaveBeenCalled();
			vi.runAllTimers();
			expect(work).toHaveBeenCalledOnce();
		} finally {
			if (saved) globalThis.requestIdleCallback = saved;
			vi.useRealTimers();
		}
	});
});
