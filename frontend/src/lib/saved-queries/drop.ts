// Where a dragged item lands. Positions are whole numbers (the store keeps
// 32-bit integers): a drop between two neighbours takes the free number
// between them, and when none is free the level is renumbered 1, 2, 3, …
// with the dropped item in its place.
export type DropPosition = 'above' | 'below' | 'inside';

// Over a folder: top quarter above, bottom quarter below, else inside; over
// a query: upper half above, lower half below.
export function dropPositionAt(kind: 'folder' | 'query', offsetY: number, height: number): DropPosition {
	if (kind === 'folder') {
		if (offsetY < height / 4) return 'above';
		if (offsetY > (height * 3) / 4) return 'below';
		return 'inside';
	}
	return offsetY < height / 2 ? 'above' : 'below';
}

export interface Sibling {
	id: string;
	position?: number;
}

export interface PlacePlan {
	// The dragged item's new position.
	position: number;
	// Other items of the level whose position must change first.
	renumber: { id: string; position: number }[];
}

// `siblings` is the target level in shown order without the dragged item;
// `index` is where the dragged item goes (0 = first, siblings.length = last).
export function placeAt(siblings: Sibling[], index: number): PlacePlan {
	const low = index === 0 ? 0 : siblings[index - 1]?.position;
	const high = siblings[index]?.position;
	if (low !== undefined && Number.isInteger(low)) {
		if (index === siblings.length) return { position: low + 1, renumber: [] };
		if (high !== undefined && Number.isInteger(high) && high - low >= 2) {
			return { position: low + Math.floor((high - low) / 2), renumber: [] };
		}
	}
	// No whole number is free: renumber the level 1..n with the item at `index`.
	const renumber: { id: string; position: number }[] = [];
	let position = index + 1;
	siblings.forEach((s, i) => {
		const want = i < index ? i + 1 : i + 2;
		if (s.position !== want) renumber.push({ id: s.id, position: want });
	});
	if (index > siblings.length) position = siblings.length + 1;
	return { position, renumber };
}

// Inside a folder: after its last child.
export function insidePosition(children: Sibling[]): number {
	const top = children.reduce((m, c) => Math.max(m, c.position ?? 0), 0);
	return Math.floor(top) + 1;
}
