/** A bridge for unit tests: commands answered by a table of handlers, events fired by hand. */
import { vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;

export function installFakeBridge(handlers: Record<string, Handler> = {}) {
	const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>();
	const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
		const handler = handlers[name];
		if (!handler) throw { code: 'SYS_001', message: `unexpected command ${name}`, category: 'SYSTEM' };
		return handler(args);
	});
	const bridge = {
		invoke,
		listen: vi.fn(async (event: string, handler: (event: { payload: unknown }) => void) => {
			const set = listeners.get(event) ?? new Set();
			set.add(handler);
			listeners.set(event, set);
			return () => set.delete(handler);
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
			for (const handler of listeners.get(event) ?? []) handler({ payload });
		},
		listenerCount: (event: string) => listeners.get(event)?.size ?? 0
	};
}
