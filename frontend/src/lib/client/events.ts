/** Native events ("area://topic"), for any window. */
import { getBridge, type Unlisten } from '$lib/native/bridge';

export interface NativeEvent<T> {
	payload: T;
}

export async function listen<T = unknown>(
	eventName: string,
	handler: (event: NativeEvent<T>) => void
): Promise<Unlisten> {
	const bridge = getBridge();
	if (!bridge) throw new Error(`The desktop runtime is not available (event "${eventName}")`);
	return bridge.listen<unknown>(eventName, (event) => {
		const payload =
			typeof event === 'object' && event !== null && 'payload' in event
				? (event as { payload: T }).payload
				: (event as T);
		handler({ payload });
	});
}
