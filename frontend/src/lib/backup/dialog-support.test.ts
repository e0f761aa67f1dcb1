import { describe, expect, it } from 'vitest';
import { backupConfig, restoreConfig } from './dialog-support';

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
