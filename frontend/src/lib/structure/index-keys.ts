/** A document index's keys as the grid's text shows them: "field:1, other:-1, body:text". */
import type { IndexKey } from './types';

const TYPES = new Set(['text', '2dsphere', '2d', 'hashed']);

export type KeysParse = { ok: true; keys: IndexKey[] } | { ok: false; message: string };

export function parseIndexKeys(text: string): KeysParse {
	const entries = text
		.split(',')
		.map((e) => e.trim())
		.filter((e) => e !== '');
	if (entries.length === 0) return { ok: false, message: 'Enter at least one key (e.g. field:1).' };
	const keys: IndexKey[] = [];
	const seen = new Set<string>();
	for (const entry of entries) {
		const colon = entry.lastIndexOf(':');
		if (colon < 0) return { ok: false, message: `"${entry}" is missing a ":value" (use e.g. field:1).` };
		const field = entry.slice(0, colon).trim();
		const value = entry.slice(colon + 1).trim();
		if (!field) return { ok: false, message: `"${entry}" is missing a field name before ":".` };
		if (!value) return { ok: false, message: `Field "${field}" is missing a value after ":".` };
		if (seen.has(field)) return { ok: false, message: `Field "${field}" appears more than once (each field may be used at most once).` };
		seen.add(field);
		if (/^[+-]?\d+$/.test(value)) {
			const n = Number(value);
			if (n !== 1 && n !== -1) return { ok: false, message: `Field "${field}" has an invalid direction "${value}" (use 1 or -1).` };
			keys.push({ field, direction: n });
			continue;
		}
		const lower = value.toLowerCase();
		if (!TYPES.has(lower))
			return { ok: false, message: `Field "${field}" has an unknown type "${value}" (use 1, -1, text, 2dsphere, 2d, or hashed).` };
		keys.push({ field, direction: lower });
	}
	return { ok: true, keys };
}

export function formatIndexKeys(keys: IndexKey[]): string {
	return keys.map((k) => `${k.field}:${k.direction}`).join(', ');
}
