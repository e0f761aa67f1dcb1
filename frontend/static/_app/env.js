export const env={}
