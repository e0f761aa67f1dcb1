/**
 * Live state of each connection, fed by "conn://status" events and the
 * runtime listing. Events can arrive out of order: a record is only replaced
 * by one with an equal or newer state version.
 */
import { runtimeErrorText } from '$lib/client/errors';
import { listen } from '$lib/client/events';
import { invokeQuiet } from '$lib/client/invoke';
import type { RuntimeRecord, StatusPayload } from '$lib/connections/types';
import type { Unlisten } from '$lib/native/bridge';

export const MAX_STATUS_EVENTS = 100;
export const MAX_SHOWN_RETRIES = 5;

export class ConnectionRuntimeStore {
	states = $state<Record<string, RuntimeRecord>>({});
	events = $state<StatusPayload[]>([]);
	#unlisten: Unlisten | null = null;
	readonly #now: () => number;

	constructor(now: () => number = Date.now) {
		this.#now = now;
	}

	async initialize(): Promise<void> {
		this.cleanup();
		this.#unlisten = await listen<StatusPayload>('conn://status', ({ payload }) => this.applyStatus(payload));
		const listing = await invokeQuiet<Record<string, Partial<RuntimeRecord>> | null>(
			'connections_list_runtime_info'
		);
		for (const record of Object.values(listing ?? {})) this.applyRecord(record);
	}

	cleanup(): void {
		this.#unlisten?.();
		this.#unlisten = null;
	}

	/** Merges one status event. */
	applyStatus(payload: StatusPayload): void {
		if (!payload || typeof payload.connectionId !== 'string') return;
		this.events = [payload, ...this.events].slice(0, MAX_STATUS_EVENTS);
		const existing = this.states[payload.connectionId];
		const previousState = existing?.state;
		let retryCount = existing?.retryCount ?? 0;
		if (payload.state === 'reconnecting' && previousState !== 'reconnecting') retryCount += 1;
		else if (payload.state === 'connected' && previousState === 'reconnecting') retryCount = 0;
		const now = this.#now();
		this.#store({
			...existing,
			connectionId: payload.connectionId,
			state: payload.state,
			stateVersion: Number(payload.stateVersion ?? 0),
			attemptCount: payload.attempt,
			leaseExpiry: payload.leaseExpiry,
			errorMessage: payload.errorMessage ?? null,
			lastPing: existing?.lastPing,
			nextRetryAt: existing?.nextRetryAt,
			retryCount,
			createdAt: existing?.createdAt ?? now,
			updatedAt: now
		});
	}

	/** Merges one record of the runtime listing by the same version rule. */
	applyRecord(record: Partial<RuntimeRecord> | null | undefined): void {
		if (!record || typeof record.connectionId !== 'string') return;
		const existing = this.states[record.connectionId];
		const now = this.#now();
		this.#store({
			...existing,
			...record,
			connectionId: record.connectionId,
			state: record.state ?? existing?.state ?? 'idle',
			stateVersion: Number(record.stateVersion ?? 0),
			retryCount: record.retryCount ?? existing?.retryCount ?? 0,
			createdAt: record.createdAt ?? existing?.createdAt ?? now,
			updatedAt: record.updatedAt ?? now
		});
	}

	#store(record: RuntimeRecord): void {
		const existing = this.states[record.connectionId];
		if (existing && existing.stateVersion > record.stateVersion) return;
		this.states = { ...this.states, [record.connectionId]: record };
	}

	getInfo(id: string): RuntimeRecord | undefined {
		return this.states[id];
	}

	getState(id: string): string {
		return this.states[id]?.state ?? 'idle';
	}

	isHealthy(id: string): boolean {
		const record = this.states[id];
		return record?.state === 'connected' && !record.errorMessage;
	}

	clearState(id: string): void {
		if (!(id in this.states)) return;
		const next = { ...this.states };
		delete next[id];
		this.states = next;
	}

	clearAll(): void {
		this.states = {};
		this.events = [];
	}
}

export const connectionRuntimeStore = new ConnectionRuntimeStore();

const LABELS: Record<string, string> = {
	idle: 'Not Connected',
	connecting: 'Connecting...',
	connected: 'Connected',
	reconnecting: 'Reconnecting...',
	error: 'Connection Error',
	disconnected: 'Disconnected'
};

export function runtimeStateLabel(state: string | undefined): string {
	return LABELS[state ?? 'idle'] ?? 'Unknown';
}

/** Tooltip of the status dot. */
export function runtimeStatusTooltip(record: RuntimeRecord | undefined): string {
	const state = record?.state ?? 'idle';
	switch (state) {
		case 'idle':
			return 'Not connected';
		case 'connecting':
			return 'Connecting...';
		case 'connected':
			return 'Connected';
		case 'reconnecting': {
			const count = record?.retryCount ?? 0;
			return count > MAX_SHOWN_RETRIES
				? `Reconnecting (persistent mode, retry ${count})`
				: `Reconnecting (retry ${count}/${MAX_SHOWN_RETRIES})`;
		}
		case 'error':
			return `Error: ${runtimeErrorText(record?.errorMessage) || 'Connection error'}`;
		case 'disconnected':
			return 'Disconnected';
		default:
			return 'Unknown';
	}
}
