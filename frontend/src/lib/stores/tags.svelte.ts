/** Connection tags. Failures are logged and leave the list as it was. */
import type { Tag } from '$lib/connections/types';

export interface TagService {
	list(): Promise<Tag[]>;
	create(data: { label: string; color: string }): Promise<Tag>;
	update(id: string, data: { label: string; color: string }): Promise<Tag>;
	remove(id: string): Promise<void>;
}

export class TagStoreClass {
	tags = $state<Tag[]>([]);
	#service: TagService | null = null;

	setService(service: TagService): void {
		this.#service = service;
	}

	async initialize(): Promise<void> {
		if (!this.#service) {
			console.warn('TagStore: No service set, skipping initialization');
			return;
		}
		try {
			this.tags = await this.#service.list();
		} catch (error) {
			console.error('TagStore: Failed to load tags', error);
		}
	}

	async addTag(label: string, color: string): Promise<Tag | null> {
		if (!this.#service) return null;
		try {
			const tag = await this.#service.create({ label, color });
			this.tags = [...this.tags, tag];
			return tag;
		} catch (error) {
			console.error('TagStore: Failed to create tag', error);
			return null;
		}
	}

	async updateTag(id: string, changes: { label?: string; color?: string }): Promise<void> {
		const current = this.getTag(id);
		if (!current || !this.#service) return;
		try {
			const saved = await this.#service.update(id, {
				label: changes.label ?? current.label,
				color: changes.color ?? current.color
			});
			this.tags = this.tags.map((t) => (t.id === id ? saved : t));
		} catch (error) {
			console.error('TagStore: Failed to update tag', error);
		}
	}

	async removeTag(id: string): Promise<void> {
		if (!this.#service) return;
		try {
			await this.#service.remove(id);
			this.tags = this.tags.filter((t) => t.id !== id);
		} catch (error) {
			console.error('TagStore: Failed to delete tag', error);
		}
	}

	getTag(id: string): Tag | undefined {
		return this.tags.find((t) => t.id === id);
	}

	getTagsByIds(ids: readonly string[]): Tag[] {
		return ids.map((id) => this.getTag(id)).filter((t): t is Tag => t !== undefined);
	}
}

export const TagStore = new TagStoreClass();
