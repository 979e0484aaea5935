import { vi } from "vitest";

/** A local storage in memory; `broken` makes every call throw, as a full or refused storage does. */
export class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  broken = false;

  get length(): number {
    return this.items.size;
  }
  clear(): void {
    this.items.clear();
  }
  getItem(key: string): string | null {
    if (this.broken) throw new DOMException("denied", "SecurityError");
    return this.items.get(key) ?? null;
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string): void {
    if (this.broken) throw new DOMException("denied", "SecurityError");
    this.items.delete(key);
  }
  setItem(key: string, value: string): void {
    if (this.broken) throw new DOMException("quota", "QuotaExceededError");
    this.items.set(key, String(value));
  }
}

export function installStorage(reducedMotion = false): MemoryStorage {
  const storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: reducedMotion && query === "(prefers-reduced-motion: reduce)" }));
  return storage;
}
