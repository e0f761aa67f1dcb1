// History panel texts: day groups by local date, durations.
import type { HistoryEntry } from './types';

export interface DayGroup {
	key: string; // dd/mm/yyyy
	label: string; // "Today", "Yesterday" or the key
	entries: HistoryEntry[];
}

export function dayKey(date: Date): string {
	const dd = String(date.getDate()).padStart(2, '0');
	const mm = String(date.getMonth() + 1).padStart(2, '0');
	return `${dd}/${mm}/${date.getFullYear()}`;
}

// Groups in the order the entries come.
export function groupByDay(entries: HistoryEntry[], now: Date = new Date()): DayGroup[] {
	const today = dayKey(now);
	const yesterdayDate = new Date(now);
	yesterdayDate.setDate(now.getDate() - 1);
	const yesterday = dayKey(yesterdayDate);
	const groups: DayGroup[] = [];
	const byKey = new Map<string, DayGroup>();
	for (const entry of entries) {
		const key = dayKey(new Date(entry.executedAt));
		let group = byKey.get(key);
		if (!group) {
			const label = key === today ? 'Today' : key === yesterday ? 'Yesterday' : key;
			group = { key, label, entries: [] };
			byKey.set(key, group);
			groups.push(group);
		}
		group.entries.push(entry);
	}
	return groups;
}

// "{n}ms" below one second, else "{s.ss}s".
export function durationText(ms: number): string {
	return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(2)}s`;
}

// The statement on one line: white space collapsed.
export function collapsedText(query: string): string {
	return query.replace(/\s+/g, ' ').trim();
}
