// The Query Manager's tree, built from the flat lists the back end answers:
// folders under their parentId, queries under their folderId (unknown or
// none: the root). Each level sorts by position (missing last); equal
// positions put folders first, then order by createdAt.
import type { QueryFolder, SavedQuery } from './types';

export interface TreeItem {
	id: string;
	label: string;
	kind: 'folder' | 'query';
	folder?: QueryFolder;
	query?: SavedQuery;
	children: TreeItem[];
}

function compareItems(a: TreeItem, b: TreeItem): number {
	const pa = (a.folder ?? a.query)?.position;
	const pb = (b.folder ?? b.query)?.position;
	const na = pa ?? Number.POSITIVE_INFINITY;
	const nb = pb ?? Number.POSITIVE_INFINITY;
	if (na !== nb) return na < nb ? -1 : 1;
	if (a.kind !== b.kind) return a.kind === 'folder' ? -1 : 1;
	const ca = (a.folder ?? a.query)?.createdAt ?? '';
	const cb = (b.folder ?? b.query)?.createdAt ?? '';
	return ca < cb ? -1 : ca > cb ? 1 : 0;
}

function sortLevel(items: TreeItem[]): TreeItem[] {
	items.sort(compareItems);
	for (const item of items) sortLevel(item.children);
	return items;
}

function matches(text: string | undefined, term: string): boolean {
	return (text ?? '').toLowerCase().includes(term);
}

// With a search term, queries whose name or text holds it and folders whose
// name holds it are kept; a query whose folder is filtered out shows at the
// root. A folder loop in the data puts its folders at the root instead of
// losing them.
export function buildTree(folders: QueryFolder[], queries: SavedQuery[], search = ''): TreeItem[] {
	const term = search.trim().toLowerCase();
	const keptFolders = term ? folders.filter((f) => matches(f.name, term)) : folders;
	const keptQueries = term ? queries.filter((q) => matches(q.name, term) || matches(q.query, term)) : queries;
	const nodes = new Map<string, TreeItem>();
	for (const f of keptFolders) nodes.set(f.id, { id: f.id, label: f.name, kind: 'folder', folder: f, children: [] });
	const roots: TreeItem[] = [];
	for (const f of keptFolders) {
		const node = nodes.get(f.id)!;
		const parent = f.parentId ? nodes.get(f.parentId) : undefined;
		if (parent && !isBelow(nodes, parent, f.id)) parent.children.push(node);
		else roots.push(node);
	}
	for (const q of keptQueries) {
		const item: TreeItem = { id: q.id, label: q.name, kind: 'query', query: q, children: [] };
		const parent = q.folderId ? nodes.get(q.folderId) : undefined;
		(parent ? parent.children : roots).push(item);
	}
	return sortLevel(roots);
}

// True when `start` or one of its ancestors is the folder `id`.
function isBelow(nodes: Map<string, TreeItem>, start: TreeItem, id: string): boolean {
	const seen = new Set<string>();
	let at: TreeItem | undefined = start;
	while (at && !seen.has(at.id)) {
		if (at.id === id) return true;
		seen.add(at.id);
		const parentId: string | undefined = at.folder?.parentId;
		at = parentId ? nodes.get(parentId) : undefined;
	}
	return false;
}

// The items in the order they are shown (folders open when in `expanded`).
export function visibleItems(tree: TreeItem[], expanded: Set<string>): TreeItem[] {
	const out: TreeItem[] = [];
	const walk = (items: TreeItem[]) => {
		for (const item of items) {
			out.push(item);
			if (item.kind === 'folder' && expanded.has(item.id)) walk(item.children);
		}
	};
	walk(tree);
	return out;
}

// Shift-click: the ids between the anchor and the item, in visible order,
// among items of one kind; only the item when either is not found.
export function selectRange(visibleIds: string[], anchor: string | null, item: string): string[] {
	const a = anchor === null ? -1 : visibleIds.indexOf(anchor);
	const b = visibleIds.indexOf(item);
	if (a < 0 || b < 0) return [item];
	const [from, to] = a <= b ? [a, b] : [b, a];
	return visibleIds.slice(from, to + 1);
}

// "Untitled Query", then "Untitled Query {k + 1}" with k the names that
// start with it.
export function untitledName(names: string[]): string {
	const k = names.filter((n) => n.startsWith('Untitled Query')).length;
	return k === 0 ? 'Untitled Query' : `Untitled Query ${k + 1}`;
}
