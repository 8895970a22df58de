// Small immutable updates of the id-keyed maps the stores keep.

/** A copy of map with key set to value, or removed when value is undefined. */
export function withKey<V>(map: Record<string, V>, key: string, value: V | undefined): Record<string, V> {
  const next = { ...map };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}
