import { describe, expect, it } from 'vitest';
import { backupOperationStore, runOperation, type RunDeps } from './backup-operation.svelte';

function fakeDeps(answer: () => Promise<unknown>) {
	const listeners: ((e: { payload: unknown }) => void)[] = [];
	let released = 0;
	const calls: { name: string; args?: Record<string, unknown> }[] = [];
	const deps: RunDeps = {
		invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
			calls.push({ name, args });
			return (await answer()) as T;
		},
		listen: async (_name, handler) => {
			listeners.push(handler as never);
			return () => released++;
		}
	};
	return { deps, listeners, calls, released: () => released };
}

describe('runOperation', () => {
	it('records progress and the result, and always releases the subscription', async () => {
		let finish!: (v: unknown) => void;
		const f = fakeDeps(() => new Promise((r) => (finish = r)));
		const run = runOperation(f.deps, 'backup', 'backups_start', { connectionId: 'c' });
		await Promise.resolve();
		await Promise.resolve();
		expect(backupOperationStore.status).toBe('running');
		expect(await runOperation(f.deps, 'backup', 'backups_start', {})).toEqual({ kind: 'busy' });
		f.listeners[0]!({ payload: { percent: 42, elapsedMs: 5, status: 'running', currentObject: 'orders' } });
		expect(backupOperationStore.progress?.currentObject).toBe('orders');
		finish({ success: false, cancelled: true, durationMs: 0, errorMessage: 'Backup cancelled' });
		await run;
		expect(backupOperationStore.status).toBe('cancelled');
		expect(f.released()).toBe(1);
		expect(f.calls.filter((c) => c.name === 'backups_start')).toHaveLength(1);
	});

	it.each([
		[{ code: 'BACKUP_001', message: 'pg_dump failed (exit code 1)', category: 'BACKUP' }, 'error', 'pg_dump failed (exit code 1)'],
		[{ code: 'BACKUP_005', message: 'Backup cancelled', category: 'BACKUP' }, 'cancelled', null]
	])('a rejection %j ends as %s', async (rejection, status, error) => {
		backupOperationStore.reset();
		const f = fakeDeps(() => Promise.reject(rejection));
		const outcome = await runOperation(f.deps, 'restore', 'restores_start', {});
		expect(outcome.kind).toBe('failed');
		expect(backupOperationStore.status).toBe(status);
		expect(backupOperationStore.error).toBe(error);
		expect(f.released()).toBe(1);
	});

	it('an unsuccessful result without a message says the run failed', async () => {
		backupOperationStore.reset();
		const f = fakeDeps(() => Promise.resolve({ success: false, cancelled: false, durationMs: 1 }));
		await runOperation(f.deps, 'backup', 'backups_start', {});
		expect(backupOperationStore.error).toBe('Backup failed');
	});
});
