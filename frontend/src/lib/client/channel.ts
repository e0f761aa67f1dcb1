/**
 * Streamed results: the command gets a channel in its arguments, and the
 * handler sees messages strictly in sequence order. The shell may hand
 * messages already ordered (bare) or as { index, message } / { index, end },
 * possibly out of order; early arrivals wait until the gap is filled.
 */
import { getBridge, type NativeChannel } from '$lib/native/bridge';

interface Indexed {
	index: number;
	message?: unknown;
	end?: boolean;
}

function isIndexed(value: unknown): value is Indexed {
	if (typeof value !== 'object' || value === null) return false;
	const v = value as Record<string, unknown>;
	return typeof v.index === 'number' && ('message' in v || v.end === true);
}

/** The ordering rule on its own: hands values on in index order, once each. */
export class OrderedDelivery<T> {
	#next = 0;
	#early = new Map<number, T>();
	#endIndex: number | null = null;
	#done = false;

	constructor(
		private readonly deliver: (message: T) => void,
		private readonly onEnd: () => void
	) {}

	get done(): boolean {
		return this.#done;
	}

	push(index: number, message: T): void {
		if (this.#done || index < this.#next) return;
		this.#early.set(index, message);
		this.#drain();
	}

	end(index: number): void {
		if (this.#done) return;
		this.#endIndex = index;
		this.#drain();
	}

	/** Stops delivery at once; later messages are dropped. */
	close(): void {
		if (this.#done) return;
		this.#done = true;
		this.#early.clear();
		this.onEnd();
	}

	#drain(): void {
		while (!this.#done && this.#early.has(this.#next)) {
			const message = this.#early.get(this.#next) as T;
			this.#early.delete(this.#next);
			this.#next += 1;
			this.deliver(message);
		}
		if (!this.#done && this.#endIndex !== null && this.#next >= this.#endIndex) this.close();
	}
}

export interface OrderedChannel<T> {
	/** Passed to the command as its channel argument. */
	channel: NativeChannel<unknown>;
	close(): void;
}

/**
 * `isFinal` marks the message after which the stream is over (for query
 * streams: "done" or "error"); the channel is then released.
 */
export function createOrderedChannel<T>(
	handler: (message: T) => void,
	isFinal: (message: T) => boolean = () => false
): OrderedChannel<T> {
	const bridge = getBridge();
	if (!bridge) throw new Error('The desktop runtime is not available (channel)');
	let bareIndex = 0;
	const native = new bridge.Channel<unknown>();
	const release = () => {
		native.onmessage = () => {};
		const closable = native as unknown as { close?: () => void };
		if (typeof closable.close === 'function') closable.close();
	};
	const delivery = new OrderedDelivery<T>((message) => {
		handler(message);
		if (isFinal(message)) delivery.close();
	}, release);
	native.onmessage = (raw: unknown) => {
		if (isIndexed(raw)) {
			if (raw.end) delivery.end(raw.index);
			else delivery.push(raw.index, raw.message as T);
		} else {
			delivery.push(bareIndex++, raw as T);
		}
	};
	return { channel: native, close: () => delivery.close() };
}
