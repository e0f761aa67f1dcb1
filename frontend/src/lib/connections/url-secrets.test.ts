import { describe, expect, it } from 'vitest';
import { stripUrlPassword } from './url-secrets';

describe('copy as URL without the password', () => {
	it.each([
		['postgresql://app:s3cr%40t@db:5432/shop', 'postgresql://app@db:5432/shop'],
		['postgresql://app:p@ss@db/shop', 'postgresql://app@db/shop'],
		['redis://:hunter2@cache:6379/0', 'redis://cache:6379/0'],
		['mongodb://u:pw@h1:27017,h2:27017/app?replicaSet=rs&authSource=admin', 'mongodb://u@h1:27017,h2:27017/app?replicaSet=rs&authSource=admin'],
		['mysql://root@localhost:3306/x', 'mysql://root@localhost:3306/x'],
		['sqlserver://sa@sql:1433/master?password=x&encrypt=true', 'sqlserver://sa@sql:1433/master?encrypt=true'],
		['sqlserver://sql:1433;databaseName=m;password=x;user=sa', 'sqlserver://sql:1433;databaseName=m;user=sa'],
		['postgresql://h/db?sslpassword=k', 'postgresql://h/db'],
		['sqlite:/home/me/app.db', 'sqlite:/home/me/app.db']
	])('%s', (url, expected) => {
		expect(stripUrlPassword(url)).toBe(expected);
	});
});
