/** Short random id: `length` base-36 characters. */
export function randomBase36(length: number): string {
	let out = '';
	while (out.length < length) out += Math.random().toString(36).slice(2);
	return out.slice(0, length);
}

export function randomUuid(): string {
	if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
	const hex = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16));
	hex[12] = '4';
	hex[16] = ((parseInt(hex[16] ?? '0', 16) & 0x3) | 0x8).toString(16);
	const h = hex.join('');
	return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
