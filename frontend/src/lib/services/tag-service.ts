import { invokeCommand, invokeQuiet } from '$lib/client/invoke';
import type { Tag } from '$lib/connections/types';
import type { TagService } from '$lib/stores/tags.svelte';

export const commandTagService: TagService = {
	list: () => invokeQuiet<Tag[]>('connections_tags_list'),
	create: (data) => invokeCommand<Tag>('connections_tags_create', { data }),
	update: (id, data) => invokeCommand<Tag>('connections_tags_update', { id, data }),
	remove: (id) => invokeCommand<void>('connections_tags_delete', { id })
};
