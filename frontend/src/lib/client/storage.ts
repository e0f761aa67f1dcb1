/**
 * The web view's local storage. Reads tolerate a missing or malformed value
 * (the caller's default applies); writes ignore storage errors (quota,
 * private mode).
 */

export const StorageKeys = {
	settings: 'korvanest.settings.v1',
	recentConnections: 'korvanest:recent-connections',
	hotbarOrder: 'korvanest.hotbar-order.v1',
	exportLastOutputDir: 'korvanest:export:lastOutputDir',
	backupLastOutputDir: 'korvanest:backup:lastOutputDir',
	themeMode: 'korvanest:theme-mode',
	themeName: 'korvanest:theme'
} as const;

function storage(): Storage | null {
	try {
		return typeof localStorage === 'undefined' ? null : localStorage;
	} catch {
		return null;
	}
}

export function readText(key: string): string | null {
	try {
		return storage()?.getItem(key) ?? null;
	} catch {
		return null;
	}
}

export function writeText(key: string, value: string): void {
	try {
		storage()?.setItem(key, value);
	} catch {
		// dropped: the setting lives only in memory for this run
	}
}

export function removeKey(key: string): void {
	try {
		storage()?.removeItem(key);
	} catch {
		// nothing to do
	}
}

/** JSON value under `key`, or undefined when missing or unreadable. */
export function readJson(key: string): unknown {
	const text = readText(key);
	if (text === null) return undefined;
	try {
		return JSON.parse(text) as unknown;
	} catch {
		return undefined;
	}
}

export function writeJson(key: string, value: unknown): void {
	let text: string;
	try {
		text = JSON.stringify(value);
	} catch {
		return;
	}
	writeText(key, text);
}
