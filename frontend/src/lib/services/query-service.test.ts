import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { BatchError, executeInTransaction, TabSessionManager } from './query-service';

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const expired = { code: 'SESSION_002', message: 'Session not found', category: 'SESSION' };

describe('tab sessions', () => {
	it('a session that expired is made anew once, at begin', async () => {
		const begun: unknown[] = [];
		let known = new Set<string>();
		const bridge = installFakeBridge({
			sessions_create: (args) => {
				known.add(String(args.sessionId));
				return { session_id: args.sessionId };
			},
			sessions_set_connection: () => null,
			sessions_close: () => null,
			sessions_begin_transaction: (args) => {
				if (!known.has(String(args.sessionId))) throw expired;
				begun.push(args.sessionId);
				return null;
			}
		});
		const manager = new TabSessionManager();
		const first = await manager.createSessionForTab({ id: 't1', connectionId: 'c1' });
		known = new Set(); // the back end's expiry took it
		const used = await manager.beginTransaction('t1');
		expect(begun).toEqual([used]);
		expect(manager.getSessionForTab('t1')).toBe(used);
		const created = bridge.invoke.mock.calls.filter(([name]) => name === 'sessions_create');
		expect(created.length).toBe(2);
		expect(typeof first).toBe('string');
	});

	it('other failures of begin are not retried', async () => {
		let attempts = 0;
		installFakeBridge({
			sessions_create: () => null,
			sessions_set_connection: () => null,
			sessions_begin_transaction: () => {
				attempts++;
				throw { code: 'TX_001', message: 'Transaction is already active', category: 'TRANSACTION' };
			}
		});
		const manager = new TabSessionManager();
		await manager.createSessionForTab({ id: 't1', connectionId: 'c1' });
		await expect(manager.beginTransaction('t1')).rejects.toMatchObject({ code: 'TX_001' });
		expect(attempts).toBe(1);
	});

	it('closing a tab whose rollback kept changes says what stays', async () => {
		const { notificationQueue } = await import('$lib/stores/notifications.svelte');
		const kept = 'Some changes to tables of a non-transactional engine (MyISAM) could not be rolled back';
		for (const [name, answer, shown] of [
			['kept changes', { rolledBack: false, kept }, { type: 'warning', description: kept }],
			['everything undone', { rolledBack: true, kept: null }, undefined]
		] as const) {
			notificationQueue.dismissAll();
			const closed: unknown[] = [];
			installFakeBridge({
				sessions_create: () => null,
				sessions_set_connection: () => null,
				sessions_is_in_transaction: () => true,
				sessions_rollback_transaction: () => answer,
				sessions_close: (args) => void closed.push(args.sessionId)
			});
			const manager = new TabSessionManager();
			const id = await manager.createSessionForTab({ id: 't1', connectionId: 'c1' });
			await manager.closeSessionForTab('t1');
			expect(closed, name).toEqual([id]);
			if (shown) expect(notificationQueue.current, name).toMatchObject(shown);
			else expect(notificationQueue.total, name).toBe(0);
		}
	});
});

describe('the back end batch', () => {
	it('names the statement that failed', async () => {
		installFakeBridge({
			db_queries_execute_in_transaction: () => ({ success: false, results: [{}, {}], error: 'violates check constraint' })
		});
		const error = await executeInTransaction('c1', [1, 2, 3, 4, 5].map((n) => ({ sql: `UPDATE t SET v = ${n}`, params: [] })), {}).catch((e) => e);
		expect(error).toBeInstanceOf(BatchError);
		expect(error.failedIndex).toBe(2);
		expect(error.message).toMatch(/violates check constraint/);
	});
});
