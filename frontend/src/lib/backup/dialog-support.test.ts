import { describe, expect, it } from 'vitest';
import type { SavedConnection } from '$lib/connections/types';
import type { RunDeps } from './backup-operation.svelte';
import { backupConfig, checkSupport, decideOutput, restoreConfig } from './dialog-support';

describe('the run configuration the dialogs send', () => {
	const backup = { outputPath: '/b/x.dump', scope: 'full_database', compression: 'none', database: 'sales', options: { format: 'custom' } };

	it('sends the server major the tool panel read, so the run does not ask the server again', () => {
		expect(backupConfig('c1', 'postgresql', { ...backup, serverMajor: 15 })).toEqual({
			connectionId: 'c1',
			outputPath: '/b/x.dump',
			scope: 'full_database',
			compression: 'none',
			database: 'sales',
			postgres: { format: 'custom' },
			serverMajor: 15
		});
		expect(restoreConfig('c1', 'postgresql', { inputPath: '/b/x.dump', database: 'new db', options: {}, serverMajor: 16 })).toEqual({
			connectionId: 'c1',
			inputPath: '/b/x.dump',
			database: 'new db',
			postgres: {},
			serverMajor: 16
		});
	});

	it.each([
		['not read yet', undefined],
		['negative', -1],
		['fractional', 15.5],
		['too wide', 2 ** 32]
	])('leaves serverMajor out when %s', (_what, serverMajor) => {
		expect(backupConfig('c1', 'postgresql', { ...backup, serverMajor })).not.toHaveProperty('serverMajor');
		expect(restoreConfig('c1', 'postgresql', { inputPath: '/f', database: null, options: {}, serverMajor })).not.toHaveProperty('serverMajor');
	});

	it('drops empty optional engine fields and an absent database', () => {
		const config = backupConfig('c1', 'cockroachdb', { ...backup, database: null, options: { collection: '', format: 'x' } });
		expect(config).not.toHaveProperty('database');
		expect(config.cockroachdb).toEqual({ format: 'x' });
	});
});

describe('the password the tools need', () => {
	const connection = { id: 'c1', name: 'PG', type: 'postgresql', config: {} } as unknown as SavedConnection;

	function deps(support: unknown) {
		const calls: [string, unknown][] = [];
		const run: RunDeps = {
			invoke: async <T>(name: string, args?: Record<string, unknown>) => {
				calls.push([name, args]);
				if (name === 'backup_support') {
					if (support instanceof Error) throw support;
					return support as T;
				}
				return undefined as T;
			},
			listen: async () => () => {}
		};
		return { run, calls };
	}

	it('asks once when none is saved or held, and hands the typed one to the core', async () => {
		const { run, calls } = deps({ supported: true, reason: null, passwordNeeded: true });
		const asked: string[] = [];
		const checked = await checkSupport(run, connection, async (c) => (asked.push(c.id), 's3cret'));
		expect(asked).toEqual(['c1']);
		expect(checked).toEqual({ support: { supported: true, reason: null, passwordNeeded: false }, passwordMissing: false });
		expect(calls[1]).toEqual(['connections_set_runtime_password', { id: 'c1', password: 's3cret' }]);
	});

	it.each([
		['no password is needed', { supported: true, reason: null, passwordNeeded: false }, false],
		['the core cannot be asked', new Error('down'), false]
	])('does not ask when %s', async (_what, support, missing) => {
		const { run, calls } = deps(support);
		let asked = false;
		const checked = await checkSupport(run, connection, async () => ((asked = true), 'x'));
		expect(asked).toBe(false);
		expect(checked.passwordMissing).toBe(missing);
		expect(calls.map((c) => c[0])).toEqual(['backup_support']);
	});

	it('says the password is missing when the prompt is cancelled, and sends nothing', async () => {
		const { run, calls } = deps({ supported: true, reason: null, passwordNeeded: true });
		const checked = await checkSupport(run, connection, async () => null);
		expect(checked.passwordMissing).toBe(true);
		expect(calls.map((c) => c[0])).toEqual(['backup_support']);
	});
});

describe('the output path before a backup starts', () => {
	const config = { connectionId: 'c1', outputPath: '/home/me/thesis.dump', scope: 'full_database' };
	const deps = (answer: unknown, fail = false): RunDeps => ({
		invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
			expect(name).toBe('backups_output_check');
			expect(args).toEqual({ config });
			if (fail) throw { code: 'BACKUP_001', message: "The output path must be a full path (starting with /): 'x'" };
			return answer as T;
		},
		listen: async () => () => {}
	});

	it.each([
		['a free path', { exists: false, needsConfirmation: false }],
		["the program's own earlier backup", { exists: true, needsConfirmation: false }]
	])('starts at once over %s', async (_what, answer) => {
		expect(await decideOutput(deps(answer), config)).toEqual({ kind: 'start' });
	});

	it('asks before replacing a file the core does not know as its own', async () => {
		expect(await decideOutput(deps({ exists: true, needsConfirmation: true }), config)).toEqual({
			kind: 'confirm',
			name: 'thesis.dump',
			folder: '/home/me'
		});
	});

	it("shows the core's refusal", async () => {
		expect(await decideOutput(deps(null, true), config)).toEqual({
			kind: 'refused',
			message: "The output path must be a full path (starting with /): 'x'"
		});
	});
});
