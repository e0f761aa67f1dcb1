import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { HostKeyPromptStore } from './host-key-prompt.svelte';

afterEach(() => vi.unstubAllGlobals());

const request = (requestId: string, host = 'bastion') => ({ requestId, host, port: 22, fingerprint: `SHA256:${requestId}` });

function setup() {
	const answers: Array<Record<string, unknown>> = [];
	const bridge = installFakeBridge({ ssh_host_key_respond: (args) => void answers.push(args) });
	return { bridge, answers, store: new HostKeyPromptStore() };
}

describe('host-key prompt', () => {
	it('subscribes once however often it is initialised', async () => {
		const { bridge, store } = setup();
		await store.initialize();
		await store.initialize();
		expect(bridge.listenerCount('ssh-host-key-prompt')).toBe(1);
	});

	it('answers the shown request, trusted or not', async () => {
		const { bridge, answers, store } = setup();
		await store.initialize();
		bridge.emit('ssh-host-key-prompt', request('r1'));
		expect(store.open).toBe(true);
		await store.accept();
		expect(answers).toEqual([{ requestId: 'r1', trusted: true }]);
		expect([store.open, store.request]).toEqual([false, null]);
	});

	it('never leaves a request that arrives while another is shown unanswered', async () => {
		const { bridge, answers, store } = setup();
		await store.initialize();
		bridge.emit('ssh-host-key-prompt', request('r1', 'a'));
		bridge.emit('ssh-host-key-prompt', request('r2', 'b'));
		bridge.emit('ssh-host-key-prompt', request('r3', 'c'));
		expect(store.request?.requestId).toBe('r1');
		await store.reject();
		expect(store.request?.host).toBe('b');
		expect(store.open).toBe(true);
		await store.accept();
		await store.reject();
		expect(answers).toEqual([
			{ requestId: 'r1', trusted: false },
			{ requestId: 'r2', trusted: true },
			{ requestId: 'r3', trusted: false }
		]);
		expect(store.open).toBe(false);
	});

	it('the same request sent again replaces itself instead of queueing', async () => {
		const { bridge, store } = setup();
		await store.initialize();
		bridge.emit('ssh-host-key-prompt', request('r1'));
		bridge.emit('ssh-host-key-prompt', { ...request('r1'), port: 2222 });
		expect(store.pending).toEqual([]);
		expect(store.request?.port).toBe(2222);
	});

	it('a failed answer is not shown; the dialog is closed already', async () => {
		installFakeBridge({
			ssh_host_key_respond: () => {
				throw { code: 'CONN_002', message: 'gone', category: 'CONNECTION' };
			}
		});
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		const store = new HostKeyPromptStore();
		store.receive(request('r1'));
		await expect(store.reject()).resolves.toBeUndefined();
		expect(store.open).toBe(false);
	});
});
