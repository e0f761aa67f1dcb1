/**
 * The first `length` items of a list that only ever grows at its end, as a
 * list of their own: made in constant time where a copy costs the whole list,
 * which matters when a list of a million rows grows a little every frame.
 * Reads only. The items before `length` never change, so a view shows the list
 * as it was when the view was made, however much it has grown since.
 */
export function prefixView<T>(items: readonly T[], length: number = items.length): readonly T[] {
	const size = Math.max(0, Math.min(length, items.length));
	const beyond = (key: string | symbol) => {
		if (typeof key !== 'string') return false;
		const index = Number(key);
		return Number.isInteger(index) && index >= size;
	};
	return new Proxy(items as T[], {
		get(target, key, receiver) {
			if (key === 'length') return size;
			if (beyond(key)) return undefined;
			return Reflect.get(target, key, receiver);
		},
		has(target, key) {
			return !beyond(key) && Reflect.has(target, key);
		},
		getOwnPropertyDescriptor(target, key) {
			if (key === 'length') return { value: size, writable: true, enumerable: false, configurable: false };
			if (beyond(key)) return undefined;
			return Reflect.getOwnPropertyDescriptor(target, key);
		},
		ownKeys(target) {
			return Reflect.ownKeys(target).filter((key) => key !== 'length' && !beyond(key)).concat('length');
		},
		set() {
			return false;
		},
		deleteProperty() {
			return false;
		},
		defineProperty() {
			return false;
		}
	});
}
