/** What the workspace's right-hand panel shows: the selected row's fields, or a field the grid asked to see. */
import type { ViewFormat } from '$lib/detail/field-format';

export interface DetailField {
	name: string;
	/** The pending new value when the row holds a change of this field, else the loaded one. */
	value: unknown;
	type: string;
	modified: boolean;
	editable: boolean;
}

export interface DetailRow {
	/** The view that published the row (a tab id). */
	sourceId: string;
	/** The row's id in that view: a change of it closes the field viewer. */
	rowKey: string;
	fields: DetailField[];
	/** A document engine: structured fields are edited as JSON values. */
	document: boolean;
	/** Records an edit as a pending change of the view; absent when the row is read-only. */
	edit?: (field: string, value: unknown) => void;
}

export class DetailPanelStore {
	row = $state<DetailRow | null>(null);
	/** A field the grid asked to open ("See detail", Space, Mod+I); the nonce makes a repeat count. */
	request = $state<{ field: string; nonce: number } | null>(null);
	/** The viewer's last format per column type, for this run. */
	formats = $state<Record<string, ViewFormat>>({});
	#nonce = 0;

	publish(row: DetailRow | null): void {
		this.row = row;
	}

	/** Drops the row if it came from this view. */
	clear(sourceId: string): void {
		if (this.row?.sourceId === sourceId) this.row = null;
	}

	openField(field: string): void {
		this.request = { field, nonce: ++this.#nonce };
	}
}

export const detailPanelStore = new DetailPanelStore();
