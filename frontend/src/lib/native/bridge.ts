/**
 * The only way the page reaches the native side: an object the desktop shell
 * injects into the page before any page script runs.
 */

export type Unlisten = () => void;

/** A one-way ordered stream from the native side, handed to a command in its arguments. */
export interface NativeChannel<T = unknown> {
	onmessage: (message: T) => void;
	/** The shell replaces the channel by this token ("__CHANNEL__:<id>") when it sends the arguments. */
	toJSON(): string;
}

export interface NativeChannelConstructor {
	new <T = unknown>(onmessage?: (message: T) => void): NativeChannel<T>;
}

/** What the shell hands each listener: the event's name, the listener's id and the JSON payload. */
export interface NativeEventMessage<T = unknown> {
	event: string;
	id: number;
	payload: T;
}

export interface NativeBridge {
	/**
	 * Runs a named command. Rejects with the command's JSON error object, or with a
	 * plain string when the shell itself refused the call.
	 */
	invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
	/** Subscribes for any window; resolves with the unsubscribe function. */
	listen<T = unknown>(event: string, handler: (message: NativeEventMessage<T>) => void): Promise<Unlisten>;
	Channel: NativeChannelConstructor;
}

declare global {
	interface Window {
		__KORVANEST__?: NativeBridge;
	}
}

function isBridge(value: unknown): value is NativeBridge {
	if (typeof value !== 'object' || value === null) return false;
	const candidate = value as Partial<Record<keyof NativeBridge, unknown>>;
	return (
		typeof candidate.invoke === 'function' &&
		typeof candidate.listen === 'function' &&
		typeof candidate.Channel === 'function'
	);
}

/** The shell's bridge, or null when the page runs outside the desktop shell. */
export function getBridge(): NativeBridge | null {
	if (typeof window === 'undefined') return null;
	const bridge: unknown = window.__KORVANEST__;
	return isBridge(bridge) ? bridge : null;
}

/** Text to show for a rejected invoke: the error record's message, or the plain text. */
export function describeFailure(reason: unknown): string {
	if (typeof reason === 'string') return reason;
	if (typeof reason === 'object' && reason !== null) {
		const { code, message } = reason as { code?: unknown; message?: unknown };
		if (typeof message === 'string' && message !== '') {
			return typeof code === 'string' && code !== '' ? `${code}: ${message}` : message;
		}
		try {
			const text = JSON.stringify(reason);
			if (text !== undefined && text !== '{}') return text;
		} catch {
			// cyclic or otherwise unserialisable: fall back to its string form
		}
	}
	return String(reason);
}
