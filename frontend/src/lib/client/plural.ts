/** "1 object", "2 objects", "1,234 rows": a count with its noun in the number the count takes. */
export function counted(n: number, one: string, many = `${one}s`): string {
	return `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
}
