/**
 * Preferences the back end reads too, kept through the settings commands.
 * Changed optimistically; a failed write restores the old value.
 */
import { invokeQuiet } from '$lib/client/invoke';

export const PREFERENCE_KEYS = {
	autoLimitEnabled: 'auto_limit.enabled',
	autoLimitValue: 'auto_limit.limit',
	exportChunkSize: 'export.chunk_size',
	openTableStreamingEnabled: 'open_table.streaming_enabled'
} as const;

export const DEFAULT_PREFERENCES = {
	autoLimitEnabled: true,
	autoLimitValue: 500,
	exportChunkSize: 1000,
	openTableStreamingEnabled: true
};

export const CHUNK_MIN = 100;
export const CHUNK_MAX = 50_000;

export function readBool(text: string | undefined, fallback: boolean): boolean {
	if (text === 'true') return true;
	if (text === 'false') return false;
	return fallback;
}

export function readPositiveInt(text: string | undefined, fallback: number): number {
	if (text === undefined || !/^\s*[+-]?\d+\s*$/.test(text)) return fallback;
	const value = Number.parseInt(text, 10);
	return value > 0 ? value : fallback;
}

export function clampChunk(value: number): number {
	return Math.min(CHUNK_MAX, Math.max(CHUNK_MIN, Math.round(value)));
}

type PreferenceField = keyof typeof DEFAULT_PREFERENCES;

export class ServerPreferences {
	autoLimitEnabled = $state(DEFAULT_PREFERENCES.autoLimitEnabled);
	autoLimitValue = $state(DEFAULT_PREFERENCES.autoLimitValue);
	exportChunkSize = $state(DEFAULT_PREFERENCES.exportChunkSize);
	openTableStreamingEnabled = $state(DEFAULT_PREFERENCES.openTableStreamingEnabled);
	loaded = $state(false);
	#loading: Promise<void> | null = null;

	load(): Promise<void> {
		this.#loading ??= this.#read();
		return this.#loading;
	}

	reload(): Promise<void> {
		this.#loading = this.#read();
		return this.#loading;
	}

	async #read(): Promise<void> {
		try {
			const all = (await invokeQuiet<Record<string, string> | null>('settings_list')) ?? {};
			this.apply(all);
		} catch (error) {
			console.error('Failed to load preferences', error);
		} finally {
			this.loaded = true;
		}
	}

	apply(all: Record<string, string | undefined>): void {
		this.autoLimitEnabled = readBool(all[PREFERENCE_KEYS.autoLimitEnabled], DEFAULT_PREFERENCES.autoLimitEnabled);
		this.autoLimitValue = readPositiveInt(all[PREFERENCE_KEYS.autoLimitValue], DEFAULT_PREFERENCES.autoLimitValue);
		this.exportChunkSize = clampChunk(
			readPositiveInt(all[PREFERENCE_KEYS.exportChunkSize], DEFAULT_PREFERENCES.exportChunkSize)
		);
		this.openTableStreamingEnabled = readBool(
			all[PREFERENCE_KEYS.openTableStreamingEnabled],
			DEFAULT_PREFERENCES.openTableStreamingEnabled
		);
	}

	async #write<F extends PreferenceField>(field: F, value: ServerPreferences[F]): Promise<void> {
		const previous = this[field];
		(this as Record<PreferenceField, unknown>)[field] = value;
		try {
			await invokeQuiet('settings_set', { key: PREFERENCE_KEYS[field], value: String(value) });
		} catch (error) {
			(this as Record<PreferenceField, unknown>)[field] = previous;
			throw error;
		}
	}

	setAutoLimitEnabled(on: boolean): Promise<void> {
		return this.#write('autoLimitEnabled', on);
	}

	setAutoLimitValue(value: number): Promise<void> {
		if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0)
			return Promise.reject(new Error('auto-limit value must be a positive integer'));
		return this.#write('autoLimitValue', Math.round(value));
	}

	setExportChunkSize(value: number): Promise<void> {
		if (typeof value !== 'number' || Number.isNaN(value))
			return Promise.reject(new Error('export chunk size must be a number'));
		return this.#write('exportChunkSize', clampChunk(value));
	}

	setOpenTableStreamingEnabled(on: boolean): Promise<void> {
		return this.#write('openTableStreamingEnabled', on);
	}

	/** Every preference back to its default; rejects when one could not be stored. */
	async resetToDefaults(): Promise<void> {
		const results = await Promise.allSettled(
			(Object.keys(DEFAULT_PREFERENCES) as PreferenceField[]).map((field) => this.#write(field, DEFAULT_PREFERENCES[field]))
		);
		const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
		if (failed) throw failed.reason;
	}
}

export const serverPreferences = new ServerPreferences();
