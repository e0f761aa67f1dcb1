import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppNoticeStore } from './app-notices.svelte';
import { NotificationQueue } from './notifications.svelte';
import { ToastStore } from './toasts.svelte';

beforeEach(() => {
	vi.useFakeTimers();
	vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
});

afterEach(() => {
	vi.useRealTimers();
});

describe('notification queue', () => {
	it('counts repeats, brings a recent one back with its count, starts over after 30 s', () => {
		const q = new NotificationQueue();
		const id = q.push('error', 'Query Error', 'syntax error');
		q.push('error', 'Query Error', 'syntax error');
		q.push('error', 'Query Error', 'syntax error');
		expect(q.queue).toHaveLength(1);
		expect(q.current?.count).toBe(3);

		q.dismiss(id);
		vi.advanceTimersByTime(10_000);
		q.push('error', 'Query Error', 'syntax error');
		expect(q.current).toMatchObject({ id, count: 4 });

		q.dismiss(id);
		vi.advanceTimersByTime(40_000);
		const again = q.push('error', 'Query Error', 'syntax error');
		expect(again).not.toBe(id);
		expect(q.current?.count).toBe(1);
	});

	it('a suppressed key never comes back this run; another description still does', () => {
		const q = new NotificationQueue();
		const id = q.push('warning', 'Export Error', 'disk full');
		q.suppress(id);
		expect(q.push('warning', 'Export Error', 'disk full')).toBe('');
		vi.advanceTimersByTime(60_000);
		expect(q.push('warning', 'Export Error', 'disk full')).toBe('');
		expect(q.push('warning', 'Export Error', 'read only')).not.toBe('');
		expect(q.total).toBe(1);
	});

	it('keeps the current index inside the queue', () => {
		const q = new NotificationQueue();
		q.push('error', 'a');
		q.push('error', 'b');
		const last = q.push('error', 'c');
		q.setCurrentIndex(7);
		expect(q.currentIndex).toBe(2);
		q.dismiss(last);
		expect(q.currentIndex).toBe(1);
		q.setCurrentIndex(-3);
		expect(q.currentIndex).toBe(0);
		q.dismissAll();
		expect(q.total).toBe(0);
		expect(q.current).toBeNull();
	});

	it('a missing description and an empty one share a key', () => {
		const q = new NotificationQueue();
		q.push('error', 'x');
		q.push('error', 'x', '');
		expect(q.current?.count).toBe(2);
	});
});

describe('toasts', () => {
	it('two identical success toasts 3 s apart give one toast gone 5 s after the second', () => {
		const toasts = new ToastStore(new NotificationQueue());
		const first = toasts.success('Saved');
		vi.advanceTimersByTime(3000);
		expect(toasts.success('Saved')).toBe(first);
		expect(toasts.toasts).toHaveLength(1);
		vi.advanceTimersByTime(4900);
		expect(toasts.toasts).toHaveLength(1);
		vi.advanceTimersByTime(100);
		expect(toasts.toasts[0]?.dismissing).toBe(true);
		vi.advanceTimersByTime(150);
		expect(toasts.toasts).toHaveLength(0);
	});

	it('a different description is another toast; duration 0 stays', () => {
		const toasts = new ToastStore(new NotificationQueue());
		toasts.info('Copied', 'a', 0);
		toasts.info('Copied', 'b');
		expect(toasts.toasts).toHaveLength(2);
		vi.advanceTimersByTime(60_000);
		expect(toasts.toasts.map((t) => t.description)).toEqual(['a']);
	});

	it('errors and warnings go to the queue, not the toasts', () => {
		const queue = new NotificationQueue();
		const toasts = new ToastStore(queue);
		toasts.error('Connection Error', 'refused');
		toasts.warning('No active connection', 'Please connect to a database first.');
		expect(toasts.toasts).toHaveLength(0);
		expect(queue.queue.map((n) => n.type)).toEqual(['error', 'warning']);
	});

	it('dismiss fades out, then removes', () => {
		const toasts = new ToastStore(new NotificationQueue());
		const id = toasts.success('Done');
		toasts.dismiss(id);
		expect(toasts.toasts[0]?.dismissing).toBe(true);
		// a toast that is fading out is not reused
		expect(toasts.success('Done')).not.toBe(id);
		vi.advanceTimersByTime(150);
		expect(toasts.toasts).toHaveLength(1);
	});
});

describe('app notices', () => {
	it("puts the back end's warnings and errors in the queue and ignores what is no notice", () => {
		const q = new NotificationQueue();
		const store = new AppNoticeStore(q);
		store.receive({ level: 'warning', title: 'Query history is not being saved', message: 'disk full' });
		store.receive({ level: 'error', title: 'Broken' });
		store.receive(null as never);
		store.receive({ level: 'warning' } as never);
		expect(q.queue.map((n) => [n.type, n.title, n.description])).toEqual([
			['warning', 'Query history is not being saved', 'disk full'],
			['error', 'Broken', undefined]
		]);
	});
});
