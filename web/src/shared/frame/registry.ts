// The one shape behind every slot a frame offers its features: entries under a key, kept in
// the order they were first registered. Registering a key again replaces its entry in place;
// each registration answers its own removal, which leaves a later replacement alone.

export class Registry<K, V> {
  private readonly keys: K[] = [];
  private readonly values = new Map<K, V>();

  /** Puts `value` under `key`: in place when the key is there, else last. Answers the removal. */
  put(key: K, value: V): () => void {
    if (!this.values.has(key)) this.keys.push(key);
    this.values.set(key, value);
    return () => {
      if (this.values.get(key) === value) this.remove(key);
    };
  }

  /** Appends `value` under a key of its own, beside any equal value already there. */
  add(this: Registry<symbol, V>, value: V): () => void {
    return this.put(Symbol(), value);
  }

  get(key: K): V | undefined {
    return this.values.get(key);
  }

  remove(key: K): void {
    if (!this.values.delete(key)) return;
    this.keys.splice(this.keys.indexOf(key), 1);
  }

  /** The entries in registration order. */
  entries(): { id: K; value: V }[] {
    return this.keys.map((id) => ({ id, value: this.values.get(id) as V }));
  }

  /** The values in registration order, as a copy the caller may keep while entries change. */
  list(): V[] {
    return this.keys.map((k) => this.values.get(k) as V);
  }
}

/** A slot for one value: the last registration holds it. */
export class Slot<V> {
  private value: V | null = null;
  set(value: V): void {
    this.value = value;
  }
  get(): V | null {
    return this.value;
  }
}
