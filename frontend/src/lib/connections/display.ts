/** How a saved connection is described on screen. None of these texts ever holds a password. */
import type { SavedConnection, TlsInfo } from './types';

interface MongoParts {
	user: string;
	host: string;
	port: number;
	database: string;
}

function readMongo(text: string): MongoParts | null {
	const match = /^mongodb(?:\+srv)?:\/\/(?:([^:@/]*)(?::[^@]*)?@)?([^/?]+)(?:\/([^?]*))?/i.exec(text);
	if (!match) return null;
	const first = (match[2] ?? '').split(',')[0] ?? '';
	const hp = /^(.*?)(?::(\d+))?$/.exec(first);
	if (!hp || !hp[1]) return null;
	return { user: match[1] ?? '', host: hp[1], port: hp[2] ? Number(hp[2]) : 27017, database: match[3] ?? '' };
}

/** The string with the password between the user name's colon and the "@" replaced by "***". */
export function maskMongoPassword(text: string): string {
	return text.replace(/^(mongodb(?:\+srv)?:\/\/[^:@/]*:)([^@]*)(@)/i, '$1***$3');
}

function withUser(connection: SavedConnection): string {
	const user = connection.config?.auth?.username;
	return user ? `${user}@` : '';
}

/**
 * The connection's URL as the title bar, the copy action and the picker's
 * search show it.
 */
export function connectionDisplayUrl(connection: SavedConnection, databaseOverride?: string | null): string {
	const config = connection.config ?? {};
	const database = databaseOverride || config.database || '';
	const host = config.host || 'localhost';
	switch (connection.type) {
		case 'postgresql':
			return `postgresql://${withUser(connection)}${host}:${config.port || 5432}/${database}`;
		case 'mysql':
			return `mysql://${withUser(connection)}${host}:${config.port || 3306}/${database}`;
		case 'redis':
			return `redis://${host}:${config.port || 6379}`;
		case 'sqlite':
			return `sqlite:${config.filePath || 'local.db'}`;
		case 'mongodb': {
			if (config.connectionString) {
				if (!databaseOverride) return maskMongoPassword(config.connectionString);
				const parts = readMongo(config.connectionString);
				if (parts) {
					const user = parts.user ? `${parts.user}@` : '';
					return `mongodb://${user}${parts.host}:${parts.port}/${databaseOverride}`;
				}
				return maskMongoPassword(config.connectionString);
			}
			return `mongodb://${withUser(connection)}${host}:${config.port || 27017}/${database}`;
		}
		default: {
			const port = config.port ? `:${config.port}` : '';
			const db = database ? `/${database}` : '';
			return `${connection.type}://${host}${port}${db}`;
		}
	}
}

export const connectionDisplayAddress = connectionDisplayUrl;

/** "~/" for the user's home folder. */
export function shortenHome(path: string): string {
	return path
		.replace(/^\/(?:Users|home)\/[^/]+\//, '~/')
		.replace(/^[A-Za-z]:\\Users\\[^\\]+\\/, '~\\');
}

/** Keeps the longest run of leading segments for which "{leading}/…/{file}" fits. */
export function shortenMiddle(path: string, max = 44): string {
	if (path.length <= max) return path;
	const sep = path.includes('/') ? '/' : '\\';
	const parts = path.split(sep);
	const file = parts[parts.length - 1] ?? '';
	for (let keep = parts.length - 2; keep > 0; keep -= 1) {
		const candidate = `${parts.slice(0, keep).join(sep)}${sep}…${sep}${file}`;
		if (candidate.length <= max) return candidate;
	}
	return `…${sep}${file}`;
}

export function locationSummary(connection: SavedConnection): string {
	const config = connection.config ?? {};
	if (connection.type === 'sqlite') return shortenMiddle(shortenHome(config.filePath || 'local file'));
	let host = config.host ?? '';
	let port = config.port ? String(config.port) : '';
	let database = config.database ?? '';
	if (!host && config.connectionString) {
		const parts = readMongo(config.connectionString);
		if (parts) {
			host = parts.host;
			port = String(parts.port);
			database = database || parts.database;
		}
	}
	return `${host || 'localhost'}${port ? `:${port}` : ''}${database ? `/${database}` : ''}`;
}

export function relativeTime(value: string | null | undefined, now: number = Date.now()): string {
	if (!value) return '';
	const at = Date.parse(value);
	if (Number.isNaN(at)) return '';
	const seconds = (now - at) / 1000;
	if (seconds < 45) return 'Just now';
	const minutes = seconds / 60;
	if (minutes < 60) return `${Math.max(1, Math.floor(minutes))}m ago`;
	const hours = minutes / 60;
	if (hours < 24) return `${Math.floor(hours)}h ago`;
	const days = Math.floor(hours / 24);
	if (days === 1) return 'Yesterday';
	if (days < 7) return `${days}d ago`;
	if (days < 35) return `${Math.floor(days / 7)}w ago`;
	return new Date(at).toLocaleDateString();
}

export function abbreviation(name: string): string {
	const words = name.trim().split(/[\s\-_./]+/).filter(Boolean);
	if (words.length === 0) return '';
	if (words.length === 1) return words[0]!.slice(0, 3).toUpperCase();
	return words
		.slice(0, 3)
		.map((w) => w.charAt(0))
		.join('')
		.toUpperCase();
}

/**
 * The TLS line of a live connection's details: what was negotiated, then the
 * mode it was asked under, so that a preferring mode that fell back to plain
 * text says so.
 */
export function tlsSummary(info: TlsInfo): string {
	const mode = `mode ${info.mode}`;
	if (!info.encrypted) return `Not encrypted (${mode})`;
	const parts = [info.protocol, info.cipher].filter((p): p is string => !!p);
	return `TLS${parts.length ? ` ${parts.join(', ')}` : ''} (${mode})`;
}
