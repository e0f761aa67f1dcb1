import { describe, expect, it, vi } from 'vitest';
import { dataUrlBytes, exportPlanPng, PLAN_PNG_NAME, type PlanPngDeps } from './plan-png';

const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff];

function deps(over: Partial<PlanPngDeps> = {}) {
	const written: { path: string; data: Uint8Array }[] = [];
	const failures: string[] = [];
	const d: PlanPngDeps = {
		render: async () => 'data:image/png;base64,' + btoa(String.fromCharCode(...PNG_HEAD)),
		saveFile: vi.fn(async () => '/home/u/plans/q.png'),
		writeFile: async (path, data) => void written.push({ path, data }),
		failed: (m) => void failures.push(m),
		...over
	};
	return { d, written, failures };
}

describe('plan diagram as PNG', () => {
	it('writes the drawn bytes unchanged to the picked path', async () => {
		const { d, written } = deps();
		expect(await exportPlanPng({} as HTMLElement, d)).toBe('saved');
		expect(d.saveFile).toHaveBeenCalledWith(expect.objectContaining({ defaultPath: PLAN_PNG_NAME }));
		expect(written).toHaveLength(1);
		expect(written[0]?.path).toBe('/home/u/plans/q.png');
		expect(Array.from(written[0]?.data ?? [])).toEqual(PNG_HEAD);
	});

	it('writes nothing when the dialog is cancelled, and shows a failure instead of throwing', async () => {
		const render = vi.fn(async () => 'x');
		const none = deps({ saveFile: async () => null, render });
		expect(await exportPlanPng({} as HTMLElement, none.d)).toBe('cancelled');
		expect(render).not.toHaveBeenCalled();
		expect(none.written).toHaveLength(0);

		const broken = deps({ render: async () => 'not a data url' });
		expect(await exportPlanPng({} as HTMLElement, broken.d)).toBe('failed');
		expect(broken.failures).toEqual(['the picture could not be drawn']);

		const refused = deps({ writeFile: () => Promise.reject({ message: 'failed to open file /x: Permission denied' }) });
		expect(await exportPlanPng({} as HTMLElement, refused.d)).toBe('failed');
		expect(refused.failures[0]).toContain('Permission denied');
	});

	it('decodes data URLs byte for byte', () => {
		const all = Array.from({ length: 256 }, (_, i) => i);
		expect(Array.from(dataUrlBytes('data:image/png;base64,' + btoa(String.fromCharCode(...all))))).toEqual(all);
		expect(() => dataUrlBytes('data:image/png,raw')).toThrow();
	});
});
