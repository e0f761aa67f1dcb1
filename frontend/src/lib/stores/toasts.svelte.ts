/**
 * Transient notices (success, info). Errors and warnings are not toasts: they
 * go to the notification queue, which one dialog shows.
 */
import { randomBase36 } from './ids';
import { notificationQueue, type NotificationQueue } from './notifications.svelte';

export type ToastType = 'success' | 'info';

export interface Toast {
	id: string;
	type: ToastType;
	title: string;
	description?: string;
	duration: number;
	dismissing: boolean;
}

export const DEFAULT_TOAST_MS = 5000;
export const TOAST_FADE_MS = 150;

export class ToastStore {
	toasts = $state<Toast[]>([]);
	readonly #timers = new Map<string, ReturnType<typeof setTimeout>>();
	readonly #queue: NotificationQueue;

	constructor(queue: NotificationQueue = notificationQueue) {
		this.#queue = queue;
	}

	success(title: string, description?: string, duration = DEFAULT_TOAST_MS): string {
		return this.#show('success', title, description, duration);
	}

	info(title: string, description?: string, duration = DEFAULT_TOAST_MS): string {
		return this.#show('info', title, description, duration);
	}

	error(title: string, description?: string): string {
		return this.#queue.push('error', title, description);
	}

	warning(title: string, description?: string): string {
		return this.#queue.push('warning', title, description);
	}

	dismiss(id: string): void {
		const toast = this.toasts.find((t) => t.id === id);
		if (!toast || toast.dismissing) return;
		this.#clearTimer(id);
		this.toasts = this.toasts.map((t) => (t.id === id ? { ...t, dismissing: true } : t));
		this.#timers.set(
			id,
			setTimeout(() => this.remove(id), TOAST_FADE_MS)
		);
	}

	dismissAll(): void {
		for (const toast of this.toasts) this.dismiss(toast.id);
	}

	remove(id: string): void {
		this.#clearTimer(id);
		this.toasts = this.toasts.filter((t) => t.id !== id);
	}

	#show(type: ToastType, title: string, description: string | undefined, duration: number): string {
		const same = this.toasts.find(
			(t) => !t.dismissing && t.type === type && t.title === title && t.description === description
		);
		if (same) {
			this.toasts = this.toasts.map((t) => (t.id === same.id ? { ...t, duration } : t));
			this.#arm(same.id, duration);
			return same.id;
		}
		const toast: Toast = { id: randomBase36(7), type, title, description, duration, dismissing: false };
		this.toasts = [...this.toasts, toast];
		this.#arm(toast.id, duration);
		return toast.id;
	}

	#arm(id: string, duration: number): void {
		this.#clearTimer(id);
		if (duration <= 0) return;
		this.#timers.set(
			id,
			setTimeout(() => this.dismiss(id), duration)
		);
	}

	#clearTimer(id: string): void {
		const timer = this.#timers.get(id);
		if (timer !== undefined) clearTimeout(timer);
		this.#timers.delete(id);
	}
}

export const toastStore = new ToastStore();
