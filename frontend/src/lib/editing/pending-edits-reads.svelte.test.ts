import { describe, expect, it } from 'vitest';
import { PendingEditStore } from './pending-edits.svelte';

describe('what a drawn grid reads of the pending edits', () => {
	it('follows each kind of change as it comes and goes', () => {
		const store = new PendingEditStore();
		const reads = $derived(
			[
				store.hasCellChange('k:1', 'name') ? 'modified' : '-',
				String(store.cellChange('k:1', 'name')?.newValue ?? '-'),
				store.isNewRow('new_1') ? 'new' : '-',
				store.isDeletedRow('k:2') ? 'deleted' : '-'
			].join(' ')
		);
		const seen = [reads];
		store.updateCell('k:1', { id: 1 }, 'name', 'a', 'b', 'tab');
		seen.push(reads);
		store.addNewRow('new_1', {}, 'tab');
		seen.push(reads);
		store.deleteRow('k:2', { id: 2 }, 'tab');
		seen.push(reads);
		store.clearChanges();
		seen.push(reads);
		expect(seen).toEqual(['- - - -', 'modified b - -', 'modified b new -', 'modified b new deleted', '- - - -']);
	});
});
