import { MemoryStorage } from "./storage-stub";

// Node has no local storage; the page's modules read it when they load.
if (!("localStorage" in globalThis)) {
  Object.defineProperty(globalThis, "localStorage", { value: new MemoryStorage(), configurable: true, writable: true });
}
