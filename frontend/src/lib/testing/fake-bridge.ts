/** A bridge for unit tests: commands answered by a table of handlers, events fired by hand. */
import { vi } from 'vitest';
import type { NativeEventMessage } from '$lib/native/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export function installFakeBridge(handlers: Record<string, Handler> = {}) {
	type Listener = (message: NativeEventMessage) => void;
	const listeners = new Map<string, Map<number, Listener>>();
	let nextListener = 1;
	const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
		const handler = handlers[name];
		if (!handler) throw { code: 'SYS_001', message: `unexpected command ${name}`, category: 'SYSTEM' };
		return handler(args);
	});
	const bridge = {
		invoke,
		// Delivers what the shell delivers: {event, id, payload}.
		listen: vi.fn(async (event: string, handler: Listener) => {
			const byId = listeners.get(event) ?? new Map<number, Listener>();
			const id = nextListener++;
			byId.set(id, handler);
			listeners.set(event, byId);
			return () => {
				byId.delete(id);
			};
		}),
		Channel: class {
			onmessage: (m: unknown) => void = () => {};
			toJSON() {
				return '__CHANNEL__:1';
			}
		}
	};
	vi.stubGlobal('window', { __KORVANEST__: bridge });
	return {
		invoke,
		handlers,
		emit(event: string, payload: unknown) {
			for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
		},
		listenerCount: (event: string) => listeners.get(event)?.size ?? 0
	};
}
