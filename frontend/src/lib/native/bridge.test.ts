import { afterEach, describe, expect, it, vi } from 'vitest';
import { describeFailure, getBridge, type NativeBridge } from './bridge';

class FakeChannel<T> {
	constructor(public onmessage: (message: T) => void = () => {}) {}
	toJSON(): string {
		return '__CHANNEL__:1';
	}
}

function fakeBridge(invoke: NativeBridge['invoke']): NativeBridge {
	return {
		invoke,
		listen: async () => () => {},
		Channel: FakeChannel as NativeBridge['Channel']
	};
}

afterEach(() => {
	vi.unstubAllGlobals();
});

describe('getBridge', () => {
	it('is null outside a browser page', () => {
		expect(typeof window).toBe('undefined');
		expect(getBridge()).toBeNull();
	});

	it.each([
		['no global', {}],
		['a null global', { __KORVANEST__: null }],
		['a global without invoke', { __KORVANEST__: { listen: () => {}, Channel: FakeChannel } }],
		['a global without listen', { __KORVANEST__: { invoke: () => {}, Channel: FakeChannel } }],
		['a global without Channel', { __KORVANEST__: { invoke: () => {}, listen: () => {} } }],
		['a global that is not an object', { __KORVANEST__: 'shell' }]
	])('is null in a page with %s', (_label, page) => {
		vi.stubGlobal('window', page);
		expect(getBridge()).toBeNull();
	});

	it('passes a command and its arguments through and returns the answer unchanged', async () => {
		const invoke = vi.fn(async () => ({ version: '0.10.0' }));
		vi.stubGlobal('window', { __KORVANEST__: fakeBridge(invoke) });

		const bridge = getBridge();
		expect(bridge).not.toBeNull();
		await expect(bridge!.invoke('app_get_version', { a: 1 })).resolves.toEqual({
			version: '0.10.0'
		});
		expect(invoke).toHaveBeenCalledWith('app_get_version', { a: 1 });
	});

	it.each([
		['a JSON error object', { code: 'SYS_001', message: 'boom', category: 'SYSTEM' }],
		['a plain string', 'command not allowed: app_get_version']
	])('passes a rejection with %s through unchanged', async (_label, reason) => {
		vi.stubGlobal('window', {
			__KORVANEST__: fakeBridge(() => Promise.reject(reason))
		});
		await expect(getBridge()!.invoke('app_get_version')).rejects.toBe(reason);
	});
});

describe('describeFailure', () => {
	const cyclic: Record<string, unknown> = {};
	cyclic.self = cyclic;

	it.each<[string, unknown, string]>([
		['plain text', 'desktop runtime gone', 'desktop runtime gone'],
		['an error record', { code: 'CONN_011', message: 'refused' }, 'CONN_011: refused'],
		['a record without code', { message: 'refused' }, 'refused'],
		['a record without message', { code: 'X', detail: 1 }, '{"code":"X","detail":1}'],
		['an Error', new Error('broken pipe'), 'broken pipe'],
		['an Error without text', new Error(''), 'Error'],
		['a cyclic object', cyclic, '[object Object]'],
		['null', null, 'null'],
		['undefined', undefined, 'undefined']
	])('shows %s', (_label, reason, text) => {
		expect(describeFailure(reason)).toBe(text);
	});
});
