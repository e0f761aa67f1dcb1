/// <reference lib="webworker" />
/** Lays diagrams out off the page's thread: one graph in, its placed graph (or the failure) out. */
import ELK from 'elkjs/lib/elk.bundled.js';
import type { ElkNode } from 'elkjs/lib/elk-api';

const elk = new ELK();

self.onmessage = async (event: MessageEvent<{ id: number; graph: ElkNode }>) => {
	const { id, graph } = event.data;
	try {
		const placed = await elk.layout(graph);
		self.postMessage({ id, graph: placed });
	} catch (error) {
		self.postMessage({ id, error: error instanceof Error ? error.message : String(error) });
	}
};
