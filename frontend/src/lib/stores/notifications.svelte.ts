/**
 * Errors and warnings: one queue shown by a single dialog. Repeats of a queued
 * notice raise its counter instead of stacking; a notice dismissed less than
 * 30 s before it recurs comes back with its old count.
 */
import { randomUuid } from './ids';

export type NotificationType = 'error' | 'warning';

export interface Notification {
	id: string;
	key: string;
	type: NotificationType;
	title: string;
	description?: string;
	count: number;
	firstSeenAt: number;
	lastSeenAt: number;
}

export const RECURRENCE_WINDOW_MS = 30_000;

export function notificationKey(type: string, title: string, description?: string): string {
	return `${type}:${title}:${description ?? ''}`;
}

export class NotificationQueue {
	queue = $state<Notification[]>([]);
	currentIndex = $state(0);
	readonly #suppressed = new Set<string>();
	readonly #dismissed = new Map<string, Notification>();
	readonly #now: () => number;

	constructor(now: () => number = Date.now) {
		this.#now = now;
	}

	get total(): number {
		return this.queue.length;
	}

	get current(): Notification | null {
		return this.queue[this.currentIndex] ?? null;
	}

	push(type: NotificationType, title: string, description?: string): string {
		const key = notificationKey(type, title, description);
		if (this.#suppressed.has(key)) return '';
		const now = this.#now();
		const queued = this.queue.find((n) => n.key === key);
		if (queued) {
			this.queue = this.queue.map((n) =>
				n.key === key ? { ...n, count: n.count + 1, lastSeenAt: now } : n
			);
			return queued.id;
		}
		const dismissed = this.#dismissed.get(key);
		if (dismissed && now - dismissed.lastSeenAt < RECURRENCE_WINDOW_MS) {
			this.#dismissed.delete(key);
			const back = { ...dismissed, count: dismissed.count + 1, lastSeenAt: now };
			this.queue = [...this.queue, back];
			return back.id;
		}
		const record: Notification = {
			id: randomUuid(),
			key,
			type,
			title,
			description,
			count: 1,
			firstSeenAt: now,
			lastSeenAt: now
		};
		this.queue = [...this.queue, record];
		return record.id;
	}

	dismiss(id: string): void {
		const record = this.queue.find((n) => n.id === id);
		if (!record) return;
		this.#dismissed.set(record.key, record);
		this.queue = this.queue.filter((n) => n.id !== id);
		if (this.currentIndex >= this.queue.length) this.currentIndex = Math.max(0, this.queue.length - 1);
	}

	suppress(id: string): void {
		const record = this.queue.find((n) => n.id === id);
		if (!record) return;
		this.#suppressed.add(record.key);
		this.dismiss(id);
	}

	setCurrentIndex(index: number): void {
		const last = Math.max(0, this.queue.length - 1);
		this.currentIndex = Math.min(Math.max(0, Math.trunc(index)), last);
	}

	dismissAll(): void {
		for (const record of this.queue) this.#dismissed.set(record.key, record);
		this.queue = [];
		this.currentIndex = 0;
	}
}

export const notificationQueue = new NotificationQueue();
