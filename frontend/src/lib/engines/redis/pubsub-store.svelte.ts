/** The publish/subscribe state per connection, for the life of the front end. */
import { listen } from '$lib/client/events';
import { invokeQuiet } from '$lib/client/invoke';
import { applyBatch, emptyPubSub, type PubSubMessageEvent, type PubSubState } from './pubsub';

class PubSubStore {
	states = $state<Record<string, PubSubState>>({});
	#listening = false;

	get(connectionId: string): PubSubState {
		return this.states[connectionId] ?? emptyPubSub();
	}

	update(connectionId: string, change: (s: PubSubState) => PubSubState): void {
		this.states = { ...this.states, [connectionId]: change(this.get(connectionId)) };
	}

	/** Listens once for the whole front end. */
	async startListening(): Promise<void> {
		if (this.#listening) return;
		this.#listening = true;
		try {
			await listen<PubSubMessageEvent[]>('redis://pubsub', (event) => this.receive(event.payload));
		} catch (error) {
			this.#listening = false;
			console.warn('Pub/Sub events are not available:', error);
		}
	}

	receive(batch: PubSubMessageEvent[]): void {
		const byConnection = new Map<string, PubSubMessageEvent[]>();
		for (const m of batch ?? []) {
			const list = byConnection.get(m.connectionId) ?? [];
			list.push(m);
			byConnection.set(m.connectionId, list);
		}
		for (const [id, messages] of byConnection) this.update(id, (s) => applyBatch(s, messages));
	}

	async subscribe(connectionId: string, text: string, asPattern: boolean): Promise<string> {
		const channels = asPattern ? [] : [text];
		const patterns = asPattern ? [text] : [];
		const id = await invokeQuiet<string>('redis_subscribe', { connectionId, channels, patterns });
		this.update(connectionId, (s) => ({ ...s, subscriptions: [...s.subscriptions, { id, channels, patterns }] }));
		return id;
	}

	/** An ended subscription again, on the same channels and patterns; it leaves the ended list first. */
	async resubscribe(connectionId: string, endedId: string): Promise<string | null> {
		const gone = this.get(connectionId).ended.find((e) => e.id === endedId);
		if (!gone) return null;
		this.dismissEnded(connectionId, endedId);
		const { channels, patterns } = gone;
		const id = await invokeQuiet<string>('redis_subscribe', { connectionId, channels, patterns });
		this.update(connectionId, (s) => ({ ...s, subscriptions: [...s.subscriptions, { id, channels, patterns }] }));
		return id;
	}

	dismissEnded(connectionId: string, endedId: string): void {
		this.update(connectionId, (s) => ({ ...s, ended: s.ended.filter((e) => e.id !== endedId) }));
	}

	/** The chip goes whatever the command answers. */
	async unsubscribe(connectionId: string, subscriptionId: string): Promise<void> {
		try {
			await invokeQuiet('redis_unsubscribe', { subscriptionId });
		} finally {
			this.update(connectionId, (s) => ({ ...s, subscriptions: s.subscriptions.filter((x) => x.id !== subscriptionId) }));
		}
	}

	/** After tabs closed: a connection without a Pub/Sub tab left ends its subscriptions. */
	tabsClosed(closed: Array<{ type: string; connectionId: string }>, remaining: Array<{ type: string; connectionId: string }>): void {
		const gone = new Set(closed.filter((t) => t.type === 'pubsub').map((t) => t.connectionId));
		for (const id of gone) {
			if (!remaining.some((t) => t.type === 'pubsub' && t.connectionId === id)) void this.unsubscribeAll(id);
		}
	}

	async unsubscribeAll(connectionId: string): Promise<unknown[]> {
		const ids = this.get(connectionId).subscriptions.map((s) => s.id);
		const results = await Promise.allSettled(ids.map((id) => this.unsubscribe(connectionId, id)));
		return results.filter((r) => r.status === 'rejected').map((r) => (r as PromiseRejectedResult).reason);
	}
}

export const pubSubStore = new PubSubStore();
