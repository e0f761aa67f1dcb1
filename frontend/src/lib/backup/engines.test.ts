import { describe, expect, it } from 'vitest';
import {
	backupFileName,
	compressionAfterFormatChange,
	defaultOptions,
	ENGINES,
	formatDuration,
	needsOverwriteConfirmation
} from './engines';

describe('backup file names', () => {
	// Local date and time, both: 00:30 local on the 13th stays the 13th even
	// where UTC is still the 12th.
	const at = new Date(2026, 11, 13, 9, 5, 7);
	it.each([
		['My DB', 'sales', 'postgresql', { format: 'plain' }, 'gzip', 'my_db_sales_20261213_090507.sql.gz'],
		['  ', null, 'postgresql', { format: 'custom' }, 'none', 'backup_all_20261213_090507.dump'],
		['Shop', 'db', 'postgresql', { format: 'directory' }, 'gzip', 'shop_db_20261213_090507'],
		['Lite', null, 'sqlite', { format: 'sql_dump' }, 'none', 'lite_all_20261213_090507.sql'],
		['R', null, 'redis', { method: 'key_level' }, 'none', 'r_all_20261213_090507.json'],
		['M', 'app', 'mongodb', { format: 'archive' }, 'gzip', 'm_app_20261213_090507.archive.gz'],
		['Maria\tX', 'a', 'mariadb', {}, 'none', 'maria_x_a_20261213_090507.sql']
	])('%s / %s / %s', (name, db, type, options, compression, expected) => {
		expect(backupFileName(name, db, type, options, compression, at)).toBe(expected);
	});

	it('dates a backup just after local midnight by the local day', () => {
		const justAfter = new Date(2026, 11, 13, 0, 30, 0);
		expect(backupFileName('a', 'b', 'mysql', {}, 'none', justAfter)).toBe('a_b_20261213_003000.sql');
	});
});

describe('engine options', () => {
	it('keeps a compression the new format offers, else gzip, else none', () => {
		expect(compressionAfterFormatChange('plain', 'lz4')).toBe('gzip');
		expect(compressionAfterFormatChange('tar', 'gzip')).toBe('none');
		expect(compressionAfterFormatChange('custom', 'zstd')).toBe('zstd');
	});

	it('sends Redis a database number, key-level by default, and shows the snapshot method refused', () => {
		expect(defaultOptions('redis', 'backup', '3')).toMatchObject({ method: 'key_level', databaseNumber: 3 });
		expect(defaultOptions('redis', 'restore', undefined)).toMatchObject({ targetDatabase: 0, conflictStrategy: 'replace' });
		// Any number the server may have; a name that is none is database 0.
		for (const [saved, number] of [['99', 99], ['300', 300], [256, 256], ['db5', 0], ['-1', 0], ['2.5', 0], ['', 0]] as const) {
			expect(defaultOptions('redis', 'backup', saved).databaseNumber, String(saved)).toBe(number);
		}
		expect(ENGINES.redis!.backupFields.find((f) => f.key === 'databaseNumber')?.max).toBeUndefined();
		const method = ENGINES.redis!.backupFields.find((f) => f.key === 'method');
		const rdb = method?.choices?.find((c) => c.value === 'rdb_snapshot');
		expect(rdb?.disabled).toBe(true);
		expect(rdb?.reason).toMatch(/only supported for local Redis/);
	});

	it('asks to overwrite only on the confirmation code, not on every "already exists"', () => {
		expect(needsOverwriteConfirmation({ code: 'BACKUP_012', message: 'x' })).toBe(true);
		expect(needsOverwriteConfirmation({ code: 'BACKUP_002', message: 'pg_restore: error: relation "t" already exists' })).toBe(false);
		expect(needsOverwriteConfirmation('already exists')).toBe(false);
	});
});

describe('durations', () => {
	it.each([
		[850, '850ms'],
		[12_400, '12s'],
		[125_000, '2m 5s']
	])('%d ms', (ms, text) => expect(formatDuration(ms)).toBe(text));
});
