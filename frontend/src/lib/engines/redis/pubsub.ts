/** The publish/subscribe state of one connection and how a batch of messages changes it. */

export interface PubSubMessageEvent {
	connectionId: string;
	subscriptionId: string;
	channel?: string | null;
	pattern?: string | null;
	payload?: string | null;
	closed?: boolean;
	/** Why the server side ended, on a closed message (none when the user ended it). */
	error?: string | null;
	timestamp: number;
}

export interface PubSubRow {
	seq: number;
	time: string;
	channel: string;
	pattern: string;
	payload: string;
}

export interface Subscription {
	id: string;
	channels: string[];
	patterns: string[];
}

/** A subscription the server ended, kept with the reason until resubscribed or dismissed. */
export interface EndedSubscription extends Subscription {
	reason: string;
}

export interface PubSubState {
	subscriptions: Subscription[];
	ended: EndedSubscription[];
	messages: PubSubRow[];
	paused: boolean;
	missedWhilePaused: number;
	filter: string;
}

export const MAX_PUBSUB_ROWS = 5000;

export function emptyPubSub(): PubSubState {
	return { subscriptions: [], ended: [], messages: [], paused: false, missedWhilePaused: 0, filter: '' };
}

let seq = 0;

function localTime(ms: number): string {
	const d = new Date(ms);
	const two = (n: number) => String(n).padStart(2, '0');
	return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

/**
 * One event batch of one connection: closed messages drop their
 * subscription (one the server ended is kept among the ended, with its
 * reason, so that the tab can say why and offer to subscribe again); the
 * rest go in front (the batch's last ends up first), or only count as missed
 * while paused.
 */
export function applyBatch(state: PubSubState, batch: PubSubMessageEvent[]): PubSubState {
	const closedMessages = batch.filter((m) => m.closed);
	const closed = new Set(closedMessages.map((m) => m.subscriptionId));
	const subscriptions = closed.size ? state.subscriptions.filter((s) => !closed.has(s.id)) : state.subscriptions;
	const ended = [...(state.ended ?? [])];
	for (const m of closedMessages) {
		const sub = state.subscriptions.find((s) => s.id === m.subscriptionId);
		if (sub && m.error) ended.push({ ...sub, reason: m.error });
	}
	const messages = batch.filter((m) => !m.closed);
	if (state.paused) return { ...state, subscriptions, ended, missedWhilePaused: state.missedWhilePaused + messages.length };
	if (messages.length === 0) return { ...state, subscriptions, ended };
	const rows = messages
		.map((m) => ({
			seq: ++seq,
			time: localTime(m.timestamp),
			channel: m.channel ?? '',
			pattern: m.pattern ?? '',
			payload: m.payload ?? ''
		}))
		.reverse();
	return { ...state, subscriptions, ended, messages: rows.concat(state.messages).slice(0, MAX_PUBSUB_ROWS) };
}

/** Rows whose channel or payload holds the text, any case. */
export function filterRows(rows: PubSubRow[], filter: string): PubSubRow[] {
	const f = filter.trim().toLowerCase();
	if (!f) return rows;
	return rows.filter((r) => r.channel.toLowerCase().includes(f) || r.payload.toLowerCase().includes(f));
}

/** One of five chip colours, by the sum of the name's character codes. */
export function chipColour(name: string): number {
	let sum = 0;
	for (let i = 0; i < name.length; i++) sum += name.charCodeAt(i);
	return sum % 5;
}
