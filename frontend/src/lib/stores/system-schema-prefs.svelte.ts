/** Per connection: whether the table browser lists system schemas. */
import { invokeQuiet } from '$lib/client/invoke';

export const SYSTEM_SCHEMA_PREFIX = 'browser.system_schemas.';

export class SystemSchemaPrefs {
	byConnection = $state<Record<string, boolean>>({});
	#loading: Promise<void> | null = null;

	load(): Promise<void> {
		this.#loading ??= (async () => {
			try {
				const all = (await invokeQuiet<Record<string, string> | null>('settings_list')) ?? {};
				const next: Record<string, boolean> = {};
				for (const [key, value] of Object.entries(all)) {
					if (key.startsWith(SYSTEM_SCHEMA_PREFIX))
						next[key.slice(SYSTEM_SCHEMA_PREFIX.length)] = value === 'true';
				}
				this.byConnection = next;
			} catch (error) {
				console.error('Failed to load system-schema preferences', error);
			}
		})();
		return this.#loading;
	}

	getShowSystemSchemas(id: string): boolean {
		return this.byConnection[id] ?? false;
	}

	async setShowSystemSchemas(id: string, on: boolean): Promise<void> {
		const had = id in this.byConnection;
		const previous = this.byConnection[id];
		this.byConnection = { ...this.byConnection, [id]: on };
		try {
			await invokeQuiet('settings_set', { key: SYSTEM_SCHEMA_PREFIX + id, value: on ? 'true' : 'false' });
		} catch (error) {
			const next = { ...this.byConnection };
			if (had) next[id] = previous as boolean;
			else delete next[id];
			this.byConnection = next;
			throw error;
		}
	}

	async clearForConnection(id: string): Promise<void> {
		if (id in this.byConnection) {
			const next = { ...this.byConnection };
			delete next[id];
			this.byConnection = next;
		}
		try {
			await invokeQuiet('settings_delete', { key: SYSTEM_SCHEMA_PREFIX + id });
		} catch (error) {
			console.error('Failed to clear the system-schema preference', error);
		}
	}
}

export const systemSchemaPrefs = new SystemSchemaPrefs();
