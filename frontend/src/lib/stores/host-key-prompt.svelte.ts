/**
 * Trust decisions for unknown SSH host keys. A connect waits on the back end
 * until its request is answered, so every request gets an answer: requests
 * that arrive while one is shown wait in line and are shown in turn.
 */
import { listen } from '$lib/client/events';
import { invokeQuiet } from '$lib/client/invoke';
import type { HostKeyRequest } from '$lib/connections/types';

export class HostKeyPromptStore {
	open = $state(false);
	request = $state<HostKeyRequest | null>(null);
	/** Requests waiting behind the shown one. */
	pending = $state<HostKeyRequest[]>([]);
	#subscribed: Promise<void> | null = null;

	initialize(): Promise<void> {
		this.#subscribed ??= listen<HostKeyRequest>('ssh-host-key-prompt', ({ payload }) =>
			this.receive(payload)
		).then(
			() => undefined,
			(error: unknown) => {
				this.#subscribed = null;
				throw error;
			}
		);
		return this.#subscribed;
	}

	receive(payload: HostKeyRequest): void {
		if (!payload || typeof payload.requestId !== 'string') return;
		if (this.request?.requestId === payload.requestId) {
			this.request = payload;
			return;
		}
		if (this.request) {
			this.pending = [...this.pending.filter((r) => r.requestId !== payload.requestId), payload];
			return;
		}
		this.request = payload;
		this.open = true;
	}

	accept(): Promise<void> {
		return this.#answer(true);
	}

	reject(): Promise<void> {
		return this.#answer(false);
	}

	async #answer(trusted: boolean): Promise<void> {
		const answered = this.request;
		const [next, ...rest] = this.pending;
		this.pending = rest;
		this.request = next ?? null;
		this.open = next !== undefined;
		if (!answered) return;
		try {
			await invokeQuiet('ssh_host_key_respond', { requestId: answered.requestId, trusted });
		} catch (error) {
			// The dialog is gone already; the connect reports its own outcome.
			console.warn('ssh_host_key_respond failed', error);
		}
	}
}

export const hostKeyPromptStore = new HostKeyPromptStore();
