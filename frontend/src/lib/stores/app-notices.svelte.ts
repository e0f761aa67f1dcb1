/**
 * Notices the back end raises outside any command ("app://notice"): a warning
 * or error goes to the notification queue the dialog shows. The back end
 * sends each one once (history that cannot be written, until it can again).
 */
import { listen } from '$lib/client/events';
import type { Unlisten } from '$lib/native/bridge';
import { notificationQueue, type NotificationQueue } from './notifications.svelte';

export interface AppNotice {
	level: 'warning' | 'error';
	title: string;
	message?: string;
}

export class AppNoticeStore {
	#unlisten: Unlisten | null = null;
	readonly #queue: NotificationQueue;

	constructor(queue: NotificationQueue = notificationQueue) {
		this.#queue = queue;
	}

	async initialize(): Promise<void> {
		this.cleanup();
		this.#unlisten = await listen<AppNotice>('app://notice', ({ payload }) => this.receive(payload));
	}

	receive(notice: AppNotice): void {
		if (!notice || typeof notice.title !== 'string') return;
		this.#queue.push(notice.level === 'error' ? 'error' : 'warning', notice.title, notice.message);
	}

	cleanup(): void {
		this.#unlisten?.();
		this.#unlisten = null;
	}
}

export const appNoticeStore = new AppNoticeStore();
