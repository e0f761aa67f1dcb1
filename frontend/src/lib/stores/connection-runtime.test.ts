import { describe, expect, it } from 'vitest';
import { ConnectionRuntimeStore, runtimeStatusTooltip } from './connection-runtime.svelte';

const status = (state: string, stateVersion: number, extra: Record<string, unknown> = {}) => ({
	connectionId: 'c1',
	state,
	stateVersion,
	...extra
});

describe('runtime-state merge', () => {
	it('ignores a lower state version and accepts an equal one', () => {
		const store = new ConnectionRuntimeStore(() => 1000);
		store.applyStatus(status('connected', 5));
		store.applyStatus(status('connecting', 4));
		expect(store.getState('c1')).toBe('connected');
		store.applyStatus(status('error', 5, { errorMessage: 'reset by peer' }));
		expect(store.getInfo('c1')).toMatchObject({ state: 'error', errorMessage: 'reset by peer' });
		expect(store.events.map((e) => e.stateVersion)).toEqual([5, 4, 5]);
	});

	it('counts a retry only on entering "reconnecting" and resets it on "connected"', () => {
		const store = new ConnectionRuntimeStore();
		const steps: Array<[string, number]> = [
			['connecting', 0],
			['reconnecting', 1],
			['reconnecting', 1],
			['reconnecting', 1],
			['error', 1],
			['reconnecting', 2],
			['connected', 0]
		];
		steps.forEach(([state, retries], i) => {
			store.applyStatus(status(state, i + 1));
			expect(store.getInfo('c1')?.retryCount, `${state} at step ${i}`).toBe(retries);
		});
	});

	it('keeps fields the event does not carry and the first creation time', () => {
		let t = 100;
		const store = new ConnectionRuntimeStore(() => t);
		store.applyRecord({ connectionId: 'c1', state: 'connected', stateVersion: 2, lastPing: 'p', nextRetryAt: 9 });
		t = 200;
		store.applyStatus(status('reconnecting', 3, { attempt: 2, leaseExpiry: 'l' }));
		expect(store.getInfo('c1')).toMatchObject({
			lastPing: 'p',
			nextRetryAt: 9,
			attemptCount: 2,
			leaseExpiry: 'l',
			createdAt: 100,
			updatedAt: 200
		});
	});

	it('runtime listings obey the version rule too', () => {
		const store = new ConnectionRuntimeStore();
		store.applyStatus(status('connected', 7));
		store.applyRecord({ connectionId: 'c1', state: 'idle', stateVersion: 6 });
		expect(store.getState('c1')).toBe('connected');
	});

	it('answers idle for an unknown connection and is healthy only when connected without error', () => {
		const store = new ConnectionRuntimeStore();
		expect(store.getState('nope')).toBe('idle');
		store.applyStatus(status('connected', 1, { errorMessage: 'slow' }));
		expect(store.isHealthy('c1')).toBe(false);
		store.applyStatus(status('connected', 2));
		expect(store.isHealthy('c1')).toBe(true);
	});

	it('keeps the last 100 payloads, newest first', () => {
		const store = new ConnectionRuntimeStore();
		for (let v = 1; v <= 120; v += 1) store.applyStatus(status('connected', v));
		expect(store.events).toHaveLength(100);
		expect(store.events[0]?.stateVersion).toBe(120);
	});
});

describe('status tooltip', () => {
	it.each([
		[undefined, 'Not connected'],
		[{ state: 'reconnecting', retryCount: 3 }, 'Reconnecting (retry 3/5)'],
		[{ state: 'reconnecting', retryCount: 6 }, 'Reconnecting (persistent mode, retry 6)'],
		[{ state: 'error', errorMessage: '' }, 'Error: Connection error'],
		[{ state: 'error', errorMessage: 'timeout' }, 'Error: timeout'],
		// The engine's words under its code, not our wrapping of them.
		[
			{ state: 'error', errorMessage: '[CONN_012] Failed to create provider: [CONN_012] password authentication failed' },
			'Error: [CONN_012] password authentication failed'
		],
		[{ state: 'weird' }, 'Unknown']
	])('%j', (record, text) => {
		expect(runtimeStatusTooltip(record as never)).toBe(text);
	});
});
